# Warnings for every target of the project: -Wall -Wextra, kept clean.
add_compile_options(-Wall -Wextra)
