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
    endif()
  endforeach()
  unset(rez_cost_rows)
endif()

# rez_test_costs(<program>): CTest reads the costs of <program>'s tests from
# a file beside the folder's tests, after their discovery (the names are
# GoogleTest's, known only then). A row naming a test the program no longer
# has sets nothing.
function(rez_test_costs program)
  get_property(costs GLOBAL PROPERTY "REZ_TEST_COSTS:${program}")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${program}_costs.cmake)
  if(costs)
    file(WRITE ${file} "${costs}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
  else()
    file(REMOVE ${file})
  endif()
endfunction()
