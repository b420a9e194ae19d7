# Unity builds: the sources of one target compile as a few batches, so the
# inline functions and templates they share (the JSON value, the standard
# containers, fmt, Result) are parsed, instantiated and optimised once per
# batch instead of once per file. A batch stays small so an edit rebuilds
# little. Two files of one target therefore share a translation unit: their
# file-local helpers carry names of their own (a file that truly cannot
# share is marked SKIP_UNITY_BUILD_INCLUSION with the reason beside it).
option(REZ_UNITY "Targets compile their sources in unity batches" ON)
set(REZ_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")

# rez_unity(<target>): compiles <target>'s sources in unity batches when
# REZ_UNITY is on.
function(rez_unity target)
  if(REZ_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${REZ_UNITY_BATCH_SIZE})
  endif()
endfunction()

# rez_module(<name> [SOURCES ...] [DEPS ...] [INCLUDE <dir>])
#   One static library per module. Header-only modules give no SOURCES.
function(rez_module name)
  cmake_parse_arguments(M "" "INCLUDE" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(M_SOURCES)
    add_library(${name} STATIC ${M_SOURCES})
    rez_unity(${name})
    target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    if(REZ_MODULE_PCH)
      target_precompile_headers(${name} REUSE_FROM rez_std_pch)
    endif()
    if(M_INCLUDE)
      target_include_directories(${name} PUBLIC ${M_INCLUDE})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
    if(M_INCLUDE)
      target_include_directories(${name} INTERFACE ${M_INCLUDE})
    endif()
  endif()
endfunction()

# Test code compiles cheaply (the benchmarks carry the speed figures): not
# optimised, with line tables only, and one precompiled header of GoogleTest
# and the record layer, made once for rez_testing and reused by every test.
# The code under test is the modules' own, built with the build's flags.
set(REZ_TEST_COMPILE_OPTIONS -O0 -g1 CACHE STRING "Compile options of test code")
option(REZ_TEST_PCH "Tests share one precompiled header" ON)

# rez_test(<name> SOURCES ... DEPS ... [LABELS ...] [SERIAL])
#   A GoogleTest executable registered with CTest. Each test runs with a
#   private HOME and XDG folders so no test touches the real home. SERIAL
#   tests run while no other test runs: whole-machine reliability runs whose
#   bounds are about the program, not the neighbours.
function(rez_test name)
  if(NOT REZ_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  rez_unity(${name})
  target_link_libraries(${name} PRIVATE ${T_DEPS} rez_testing GTest::gtest GTest::gmock)
  target_compile_options(${name} PRIVATE ${REZ_TEST_COMPILE_OPTIONS})
  if(REZ_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM rez_testing)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${REZ_TEST_OUTPUT_DIRECTORY})
  # One variable only: test discovery splits a property's value at ";",
  # which would leave the properties after it (LABELS) unpaired and lost.
  # The source tree's root is compiled into rez_testing instead.
  set(props ENVIRONMENT "REZ_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${props}
    DISCOVERY_TIMEOUT 30)
endfunction()

# rez_add_module_dirs(<dir>): adds every folder directly below <dir> that has
# a CMakeLists.txt, in name order. Each module owns its own CMakeLists.txt. A
# folder without one is an area folder (src/<area>/<module>) and is searched
# the same way; programs under bin/ are added by name.
function(rez_add_module_dirs dir)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(NOT IS_DIRECTORY ${child})
      continue()
    endif()
    get_filename_component(leaf ${child} NAME)
    if(EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    elseif(NOT leaf STREQUAL "bin")
      rez_add_module_dirs(${child})
    endif()
  endforeach()
endfunction()

# rez_embed_text(<out_var> <file> <namespace> <symbol>)
#   Builds the text of <file> (a path below the source tree) into the
#   program as `const char* const <symbol>` in namespace <namespace>; sets
#   <out_var> to the generated source to add to a module. The tree is
#   configured again when the file changes.
function(rez_embed_text out_var file ns symbol)
  set(src ${CMAKE_SOURCE_DIR}/${file})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  file(READ ${src} text)
  string(FIND "${text}" ")REZDATA\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the text )REZDATA\" and cannot be built in")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  file(CONFIGURE OUTPUT ${out}
       CONTENT "// Generated from ${file}; do not edit.\nnamespace ${ns} {\nextern const char* const ${symbol};\nconst char* const ${symbol} = R\"REZDATA(@text@)REZDATA\";\n}\n"
       @ONLY)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
