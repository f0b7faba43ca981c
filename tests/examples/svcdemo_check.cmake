# Runs svcdemo (-DPROG) with its informational options and checks the texts and exit status:
# the exact usage on -help (expected text in -DUSAGE, "@ARGV0@" for argument 0), the build blocks
# on -version, the description lines on -desc, and a plain run that hands arguments on.
cmake_minimum_required(VERSION 3.25)

function(run out)
  execute_process(COMMAND "${PROG}" ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "svcdemo ${ARGN}: exit status ${rc}, expected 0\n${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(expect_count text regex want what)
  string(REGEX MATCHALL "${regex}" found "${text}")
  list(LENGTH found n)
  if(NOT n EQUAL want)
    message(FATAL_ERROR "-version: ${n} ${what}, expected ${want}\n${text}")
  endif()
endfunction()

# -help: the framework's usage text, exactly, with argument 0 as given.
file(READ "${USAGE}" usage)
string(REPLACE "@ARGV0@" "${PROG}" usage "${usage}")
run(help -help)
if(NOT help STREQUAL usage)
  message(FATAL_ERROR "-help printed:\n[${help}]\nexpected:\n[${usage}]")
endif()
run(h -h)
if(NOT h STREQUAL usage)
  message(FATAL_ERROR "-h printed:\n[${h}]")
endif()

# -version: a newline, then five module blocks and the program's block, each ending in "  \n".
run(version -version)
string(SUBSTRING "${version}" 0 1 first)
if(NOT first STREQUAL "\n")
  message(FATAL_ERROR "-version does not start with a newline:\n${version}")
endif()
expect_count("${version}" "\n  \n" 6 "block ends")
expect_count("${version}" "\n  LIB TARGET   = [^\n]*/libservices_[a-z]+\\.a\n" 5 "library blocks")
set(month "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)")
set(d "[0-9]")
expect_count("${version}" "\n  DATESTR      = ${month} ${d}${d} ${d}${d}${d}${d} - ${d}${d}:${d}${d}:${d}${d}\n"
             6 "DATESTR lines")
expect_count("${version}" "\n  USERSTR      = [^ \n]+ on [^ \n]+ \\([^\n]+\\)\n" 6 "USERSTR lines")
expect_count("${version}" "\n  LOCINSTALLPATH   = " 6 "LOCINSTALLPATH lines")
string(FIND "${version}" "\n  LINK TARGET  = ${PROG}\n" link)
string(FIND "${version}" "\n  LIB TARGET" lastLib REVERSE)
if(link LESS 0 OR link LESS lastLib)
  message(FATAL_ERROR "-version: the program's own block is missing or not last\n${version}")
endif()

# -desc: the head comments of svcdemo.h and svcdemo.cpp, each list after a newline.
run(desc -desc)
set(want "\n Filename: svcdemo.h\n\n Description: System services demo\n\n")
string(APPEND want " A small station process on the system services: it reads its command line with the\n")
string(APPEND want " framework's parser and answers -help, -version and -desc like every station process.\n\n")
string(APPEND want "\n Filename: svcdemo.cpp\n\n Description: System services demo program\n\n")
if(NOT desc STREQUAL want)
  message(FATAL_ERROR "-desc printed:\n[${desc}]\nexpected:\n[${want}]")
endif()

# A plain run: the options are read and the unknown arguments handed on.
run(plain -config station.cfg -log 3 extra)
if(NOT plain MATCHES "^svcdemo: configuration 'station\\.cfg', log 3, verbose 0\n  handed on: extra\n")
  message(FATAL_ERROR "plain run printed:\n${plain}")
endif()
