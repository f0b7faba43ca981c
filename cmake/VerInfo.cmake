# Build-information blocks for the version registry. A module built into a library gets its
# block <module>_verInfo with psdlink_module_verinfo; a program gets its own block and the three
# registry lists (ver_list, ver_headerDesc, ver_sourceDesc) with psdlink_program_verinfo. Each
# block is a generated C source, rewritten by cmake/VerInfoGen.cmake at build time whenever one of
# the files it describes changes, so its date is that of the build that last touched them.
include_guard(GLOBAL)

# The generator script, next to this file (found from the functions themselves, since a variable
# set here would only be seen in the folder that included this file first).

function(_psdlink_verinfo_flags target lang out_cflags out_lflags)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" cfg)
  get_target_property(opts ${target} COMPILE_OPTIONS)
  if(NOT opts)
    set(opts "")
  endif()
  if(lang STREQUAL "CXX")
    set(std -std=c++${CMAKE_CXX_STANDARD})
  else()
    set(std -std=c${CMAKE_C_STANDARD})
  endif()
  string(JOIN " " cflags ${CMAKE_${lang}_FLAGS} ${CMAKE_${lang}_FLAGS_${cfg}} ${std} ${opts})
  get_target_property(lopts ${target} LINK_OPTIONS)
  if(NOT lopts)
    set(lopts "")
  endif()
  string(JOIN " " lflags ${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${cfg}} ${lopts})
  set(${out_cflags} "${cflags}" PARENT_SCOPE)
  set(${out_lflags} "${lflags}" PARENT_SCOPE)
endfunction()

# The folder values every block shares.
function(_psdlink_verinfo_common out)
  set(${out}
      "-DBASEDEV=${CMAKE_BINARY_DIR}"
      "-DBASEBIN=${CMAKE_BINARY_DIR}/tools"
      "-DBASEINC=${PROJECT_SOURCE_DIR}/src"
      "-DBASELIB=${CMAKE_BINARY_DIR}/src"
      "-DLOCINSTALLPATH=${CMAKE_INSTALL_PREFIX}"
      "-DBASEUTIL=${PROJECT_SOURCE_DIR}/scripts"
      PARENT_SCOPE)
endfunction()

# psdlink_module_verinfo(LIBRARY MODULE DIR): the block MODULE_verInfo ("LIB TARGET" first) of a
# module whose sources sit in DIR and are built into the static library target LIBRARY.
function(psdlink_module_verinfo lib module dir)
  set(gen ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/VerInfoGen.cmake)
  get_target_property(bindir ${lib} BINARY_DIR)
  set(archive ${bindir}/${CMAKE_STATIC_LIBRARY_PREFIX}${lib}${CMAKE_STATIC_LIBRARY_SUFFIX})
  _psdlink_verinfo_flags(${lib} CXX cflags lflags)
  _psdlink_verinfo_common(common)
  file(GLOB deps CONFIGURE_DEPENDS ${dir}/${module}.* ${dir}/${module}_*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/verinfo/${module}_verinfo.c)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} "-DOUT=${out}" "-DNAME=${module}" -DKIND=LIB
            "-DTARGET_FILE=${archive}" "-DCFLAGS=${cflags}" "-DAFLAGS=${CMAKE_ASM_FLAGS}"
            "-DXFLAGS=qc ${CMAKE_STATIC_LINKER_FLAGS}" "-DCURDIR=${dir}" ${common}
            -P ${gen}
    DEPENDS ${deps} ${gen}
    COMMENT "Build information of ${module}"
    VERBATIM)
  target_sources(${lib} PRIVATE ${out})
endfunction()

# psdlink_program_verinfo(TARGET HEADER file SOURCE file MODULES m...): the program's own block
# TARGET_verInfo ("LINK TARGET" first) and the registry lists: ver_list holds the blocks of the
# MODULES in the order given and the program's block last; ver_headerDesc and ver_sourceDesc hold
# the lines of the description comment at the head of HEADER and SOURCE.
function(psdlink_program_verinfo target)
  set(gen ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/VerInfoGen.cmake)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "HEADER;SOURCE" "MODULES")
  get_target_property(bindir ${target} BINARY_DIR)
  get_target_property(outdir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT outdir)
    set(outdir ${bindir})
  endif()
  get_target_property(srcdir ${target} SOURCE_DIR)
  get_target_property(srcs ${target} SOURCES)
  list(TRANSFORM srcs PREPEND ${srcdir}/ REGEX "^[^/]")
  _psdlink_verinfo_flags(${target} CXX cflags lflags)
  _psdlink_verinfo_common(common)
  string(JOIN "," modules ${arg_MODULES})
  set(out ${bindir}/verinfo/${target}_verinfo.c)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} "-DOUT=${out}" "-DNAME=${target}" -DKIND=LINK
            "-DTARGET_FILE=${outdir}/${target}${CMAKE_EXECUTABLE_SUFFIX}" "-DCFLAGS=${cflags}"
            "-DAFLAGS=${CMAKE_ASM_FLAGS}" "-DXFLAGS=${lflags}" "-DCURDIR=${srcdir}" ${common}
            "-DMODULES=${modules}" "-DHEADER=${arg_HEADER}" "-DSOURCE=${arg_SOURCE}"
            -P ${gen}
    DEPENDS ${srcs} ${arg_HEADER} ${arg_SOURCE} ${gen}
    COMMENT "Build information of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
