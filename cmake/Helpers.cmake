# Small functions the folder CMakeLists files share.

# psdlink_library(NAME DIRS...): a static library from every .cpp/.c under the given folders,
# with those folders as its public include path. Its code is position independent, so that a
# shared library (the monitor tool library libTessaview.so) can link it too; programs that link
# it without position independence (vamtx) keep their fixed addresses. Nothing can interpose on
# the functions of a static library, so the compiler may inline them as it would without -fPIC.
function(psdlink_library name)
  set(srcs)
  set(incs)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND srcs ${found})
    list(APPEND incs ${dir})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${incs})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_compile_options(${name} PRIVATE -fno-semantic-interposition)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${incs})
  endif()
endfunction()

# psdlink_layer(NAME FOLDER DIR [LINKS targets...]): one layer of the system services, a static
# library of every .cpp in DIR that links only the layers named in LINKS (the ones under it).
# Its public headers (every .h and .hpp in DIR but *_internal.h) reach the targets that link it
# through an include folder of their own in the build tree, which holds links to them and
# nothing else: a module's *_internal.h stays on its own layer's include path only.
function(psdlink_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FOLDER" "LINKS")
  file(GLOB srcs CONFIGURE_DEPENDS ${arg_FOLDER}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${arg_FOLDER}/*.h ${arg_FOLDER}/*.hpp)
  list(FILTER headers EXCLUDE REGEX "_internal\\.h$")
  set(public ${CMAKE_BINARY_DIR}/include/${name})
  file(REMOVE_RECURSE ${public})
  file(MAKE_DIRECTORY ${public})
  foreach(h ${headers})
    get_filename_component(base ${h} NAME)
    file(CREATE_LINK ${h} ${public}/${base} SYMBOLIC)
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${public} PRIVATE ${arg_FOLDER})
  target_link_libraries(${name} PUBLIC ${arg_LINKS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${name} PRIVATE -fno-semantic-interposition)
  set_property(GLOBAL APPEND PROPERTY PSDLINK_LAYER_FOLDERS ${arg_FOLDER})
endfunction()

# psdlink_see_internals(TARGET): white-box tests, fuzz targets and benchmarks of the services
# see the internal headers of every layer (a module's own tests reach into its seams).
function(psdlink_see_internals target)
  get_property(folders GLOBAL PROPERTY PSDLINK_LAYER_FOLDERS)
  target_include_directories(${target} PRIVATE ${folders})
endfunction()

# psdlink_tests(LIBS... [INTERNALS] [THREADED name...]): one GoogleTest program per *_test.cpp in
# the calling folder, linked with the given libraries, each registered with CTest. Programs named
# after THREADED carry the CTest label "threads" and also run in the ThreadSanitizer tree.
# INTERNALS: white-box tests of the services, which see the layers' internal headers.
function(psdlink_tests)
  cmake_parse_arguments(PARSE_ARGV 0 arg "INTERNALS" "" "THREADED")
  find_package(GTest REQUIRED)
  include(GoogleTest)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${arg_UNPARSED_ARGUMENTS} GTest::gtest GTest::gtest_main
                                          Threads::Threads)
    if(arg_INTERNALS)
      psdlink_see_internals(${name})
    endif()
    # One label per program: the discovered tests' properties are passed on as separate words,
    # so a list of labels would fall apart on the way.
    set(labels unit)
    if(name IN_LIST arg_THREADED)
      set(labels threads)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "PSDLINK_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                                    LABELS "${labels}")
  endforeach()
endfunction()

# psdlink_fuzzer(NAME SOURCE LIBS...): a libFuzzer target; its seed corpus is fuzz/corpus/NAME.
function(psdlink_fuzzer name src)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  psdlink_see_internals(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
endfunction()

# psdlink_bench(NAME SOURCE LIBS...): a Google Benchmark program.
function(psdlink_bench name src)
  find_package(benchmark REQUIRED)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${ARGN} benchmark::benchmark benchmark::benchmark_main)
  psdlink_see_internals(${name})
endfunction()
