# Hardening of every program and library the project builds, whatever the tree: stack
# protector, fortified libc calls, position independent executables, full RELRO with immediate
# binding. The package build adds the same flags through dpkg-buildflags; a plain cmake build
# gets them from here, so that what the tests run is what a station runs.
include_guard(GLOBAL)
include(CheckPIESupported)

# Position independent executables by default. vamtx opts out: its global data must lie below
# 4 GiB, where the 32-bit address fields of the diagnostic protocol reach it (src/vamtx).
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# Every program and shared library resolves all its symbols when it loads and then has its
# relocation tables made read-only, in every tree: nothing may depend on lazy binding.
add_link_options(LINKER:-z,relro LINKER:-z,now)

# The sanitizers and the fuzzer bring their own checks (and fortified calls hide accesses from
# them), so the instrumented trees leave these two out.
if(NOT PSDLINK_SANITIZE AND NOT PSDLINK_TSAN AND NOT PSDLINK_FUZZ)
  add_compile_options(-fstack-protector-strong)
  # Fortification works only with optimisation, so only the optimised build types get it here
  # (the package's build type None takes it, with -O2, from dpkg-buildflags).
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()
