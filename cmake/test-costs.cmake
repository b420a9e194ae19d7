# The tests' measured seconds (cmake/test-costs.txt, kept by
# scripts/test-costs from a run's log) become their COST: a parallel run
# starts the costliest first, so the long tests run beside the many short
# ones instead of being left to the end with the machine idle around them.
# A slow test without a row of its own costs REZ_SLOW_TEST_COST (set by
# rez_test with its slow label), more than any short one, so a new slow test
# starts early too. The table is read once, by program.
set(REZ_SLOW_TEST_COST 5)
set(REZ_TEST_COSTS_TABLE ${CMAKE_CURRENT_LIST_DIR}/test-costs.txt CACHE FILEPATH "Measured seconds of the long tests")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${REZ_TEST_COSTS_TABLE})
if(EXISTS ${REZ_TEST_COSTS_TABLE})
  file(STRINGS ${REZ_TEST_COSTS_TABLE} rez_cost_rows REGEX "^[^#]")
  foreach(row IN LISTS rez_cost_rows)
    # program <tab> test <tab> seconds
    if(row MATCHES "^([^\t]+)\t([^\t]+)\t([0-9]+(\\.[0-9]+)?)$")
      set_property(GLOBAL APPEND_STRING PROPERTY "REZ_TEST_COSTS:${CMAKE_MATCH_1}"
        "set_tests_properties([==[${CMAKE_MATCH_2}]==] PROPERTIES COST ${CMAKE_MATCH_3})\n")
      set_property(GLOBAL APPEND PROPERTY "REZ_TEST_COST_ROWS:${CMAKE_MATCH_1}" "${CMAKE_MATCH_3}|${CMAKE_MATCH_2}")
    endif()
  endforeach()
  unset(rez_cost_rows)
endif()

# rez_test_costs(<name> [<program> <suite>...]): CTest reads the costs of the
# tests of rez_test(<name>) from a file beside the folder's tests, after
# their discovery (the names are GoogleTest's, known only then). An area's
# program holds the tests of many modules: of its rows (a run's log names
# that program), <name> takes those of its own suites. A row naming a test
# the program no longer has sets nothing.
function(rez_test_costs name)
  get_property(costs GLOBAL PROPERTY "REZ_TEST_COSTS:${name}")
  if(ARGC GREATER 2)
    list(SUBLIST ARGV 2 -1 suites)
    get_property(rows GLOBAL PROPERTY "REZ_TEST_COST_ROWS:${ARGV1}")
    foreach(row IN LISTS rows)
      string(REGEX MATCH "^([^|]+)\\|(.*)$" _ "${row}")
      set(seconds ${CMAKE_MATCH_1})
      set(test ${CMAKE_MATCH_2})
      rez_test_suite_of(suite "${test}")
      if(suite IN_LIST suites)
        string(APPEND costs "set_tests_properties([==[${test}]==] PROPERTIES COST ${seconds})\n")
      endif()
    endforeach()
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_costs.cmake)
  if(costs)
    file(WRITE ${file} "${costs}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
  else()
    file(REMOVE ${file})
  endif()
endfunction()

# rez_test_suite_of(<out> <test>): the suite of a test by its GoogleTest
# name: Suite.Test, Prefix/Suite.Test/0 (parameterised), Suite/0.Test
# (typed), Prefix/Suite/0.Test.
function(rez_test_suite_of out test)
  string(REGEX REPLACE "\\..*$" "" head "${test}")
  string(REGEX REPLACE "/[0-9]+$" "" head "${head}")
  string(REGEX REPLACE "^.*/" "" suite "${head}")
  set(${out} "${suite}" PARENT_SCOPE)
endfunction()
