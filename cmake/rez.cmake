# Unity builds: the sources of one target compile as a few batches, so the
# inline functions and templates they share (the JSON value, the standard
# containers, fmt, Result) are parsed, instantiated and optimised once per
# batch instead of once per file. A batch stays small so an edit rebuilds
# little. Two files of one target therefore share a translation unit: their
# file-local helpers carry names of their own (a file that truly cannot
# share is marked SKIP_UNITY_BUILD_INCLUSION with the reason beside it).
option(REZ_UNITY "Targets compile their sources in unity batches" ON)
set(REZ_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")

# Batches stay as they were when a file is added, so ccache keeps its hits:
# a target's sources are batched in the order they were added to the
# repository (git's history, read once here; files git does not know yet
# come last), so a new file joins the target's last batch instead of
# shifting every file after it into another batch.
if(REZ_UNITY)
  execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log --diff-filter=A --name-only --format=@%ct --reverse
                  OUTPUT_VARIABLE rez_added_log ERROR_QUIET RESULT_VARIABLE rez_git_status)
  if(rez_git_status EQUAL 0)
    string(REPLACE "\n" ";" rez_added_log "${rez_added_log}")
    set(rez_when 0)
    foreach(line IN LISTS rez_added_log)
      if(line MATCHES "^@([0-9]+)$")
        set(rez_when ${CMAKE_MATCH_1})
      elseif(NOT line STREQUAL "")
        get_property(known GLOBAL PROPERTY "REZ_ADDED:${line}" SET)
        if(NOT known)
          set_property(GLOBAL PROPERTY "REZ_ADDED:${line}" ${rez_when})
        endif()
      endif()
    endforeach()
  endif()
  unset(rez_added_log)
endif()

# rez_unity(<target>): compiles <target>'s sources in unity batches when
# REZ_UNITY is on. The batches are made at the end of the configuration
# (rez_unity_batches), once every source is added.
function(rez_unity target)
  if(REZ_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    set_property(GLOBAL APPEND PROPERTY REZ_UNITY_TARGETS ${target})
  endif()
endfunction()

# rez_unity_batches(): puts each unity target's C++ sources into batches of
# REZ_UNITY_BATCH_SIZE in the order they were added (see above).
function(rez_unity_batches)
  get_property(targets GLOBAL PROPERTY REZ_UNITY_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    set(keyed "")
    foreach(src IN LISTS sources)
      if(NOT src MATCHES "\\.(cpp|cc|cxx)$" OR src MATCHES "^\\$<")
        continue()
      endif()
      if(IS_ABSOLUTE "${src}")
        set(full "${src}")
      else()
        set(full "${dir}/${src}")
      endif()
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${full})
      get_property(when GLOBAL PROPERTY "REZ_ADDED:${rel}")
      if(NOT when)
        set(when 9999999999)
      endif()
      # Zero-padded times sort as numbers; the path breaks ties.
      string(LENGTH "${when}" len)
      math(EXPR pad "12 - ${len}")
      string(REPEAT "0" ${pad} zeros)
      list(APPEND keyed "${zeros}${when}|${full}")
    endforeach()
    list(SORT keyed)
    set(i 0)
    foreach(entry IN LISTS keyed)
      string(REGEX REPLACE "^[0-9]+\\|" "" full "${entry}")
      math(EXPR batch "${i} / ${REZ_UNITY_BATCH_SIZE}")
      set_source_files_properties(${full} TARGET_DIRECTORY ${t} PROPERTIES UNITY_GROUP "batch_${batch}")
      math(EXPR i "${i} + 1")
    endforeach()
  endforeach()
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

# REZ_TEST_ONLY: when set, only these test programs are defined (the
# sanitizer pass's selection, made by scripts/build); empty is all of them.
set(REZ_TEST_ONLY "" CACHE STRING "Test programs to define (empty: all)")

# Test programs of the code that reads outside input (JSON, YAML and record
# readers, the terminal emulator, the HTTP stack, the merge and bundle code,
# the request gate and router), by their folder below the source tree: the
# sanitizer pass runs every one of them on every run.
set(REZ_SANITIZE_ALWAYS
  "^rez-base/src/base/(json|json_file|text)$"
  "^rez-store/src/store/(text|records)$"
  "^rez-term/"
  "^src/net/"
  "^rez-sync/src/sync/(merge|text_merge|treemerge|bundle|diff)$"
  "^rez-sync/src/bin/rez-merge$"
  "^src/control/(gate|router)$")

# rez_test(<name> SOURCES ... DEPS ... [LABELS ...] [SERIAL] [SLOW <suite> ...])
#   A GoogleTest executable registered with CTest. Each test runs with a
#   private HOME and XDG folders so no test touches the real home. SERIAL
#   tests run while no other test runs: whole-machine reliability runs whose
#   bounds are about the program, not the neighbours. SLOW names the suites
#   (GoogleTest filter patterns, ALL for every suite) whose tests wait on
#   real time for seconds: they carry the label slow, which the developer's
#   quick loop leaves out (scripts/test -LE slow).
function(rez_test name)
  if(NOT REZ_BUILD_TESTS)
    return()
  endif()
  if(REZ_TEST_ONLY AND NOT name IN_LIST REZ_TEST_ONLY)
    return()
  endif()
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;DEPS;LABELS;SLOW" ${ARGN})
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
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(NOT T_SLOW)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props} DISCOVERY_TIMEOUT 30)
  else()
    # The slow suites are discovered apart, and a file CTest reads after the
    # discoveries adds slow to their labels: a list of labels does not
    # survive the discovery's own properties.
    if(T_SLOW STREQUAL "ALL")
      gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_LIST ${name}_slow_tests
        PROPERTIES ${props} DISCOVERY_TIMEOUT 30)
    else()
      list(JOIN T_SLOW ":" slow_filter)
      gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${slow_filter}"
        PROPERTIES ${props} DISCOVERY_TIMEOUT 30)
      gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${slow_filter}"
        TEST_LIST ${name}_slow_tests PROPERTIES ${props} DISCOVERY_TIMEOUT 30)
    endif()
    set(slow_labels ${T_LABELS} slow)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_slow_labels.cmake)
    file(WRITE ${labels_file}
      "foreach(t IN LISTS ${name}_slow_tests)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${slow_labels}\")\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
  # What the sanitizer pass's selection reads (rez_write_test_manifest).
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(always 0)
  foreach(re ${REZ_SANITIZE_ALWAYS})
    if(rel MATCHES "${re}")
      set(always 1)
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY REZ_TEST_PROGRAM_NAMES ${name})
  set_target_properties(${name} PROPERTIES REZ_READS_OUTSIDE_INPUT ${always} REZ_TEST_FOLDER ${rel})
endfunction()

# rez_write_test_manifest(): writes <build>/test-programs.tsv, one test
# program a line: its name, 1 when it tests code that reads outside input
# (else 0) and its folder; scripts/test-shard reads it. Called once, after
# every folder is added.
function(rez_write_test_manifest)
  get_property(names GLOBAL PROPERTY REZ_TEST_PROGRAM_NAMES)
  set(out "")
  foreach(n ${names})
    get_target_property(always ${n} REZ_READS_OUTSIDE_INPUT)
    get_target_property(folder ${n} REZ_TEST_FOLDER)
    string(APPEND out "${n}\t${always}\t${folder}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/test-programs.tsv.new "${out}")
  file(COPY_FILE ${CMAKE_BINARY_DIR}/test-programs.tsv.new ${CMAKE_BINARY_DIR}/test-programs.tsv ONLY_IF_DIFFERENT)
  file(REMOVE ${CMAKE_BINARY_DIR}/test-programs.tsv.new)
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
