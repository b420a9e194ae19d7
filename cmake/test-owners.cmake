# Run by CTest (rez_test_area_checks): fails when the area program PROGRAM
# holds a test that none of its modules' suites (the filter in FILTER_FILE)
# picks, since such a test is discovered by no module and never runs.
#   cmake -DPROGRAM=<program> -DFILTER_FILE=<file> -P test-owners.cmake
file(STRINGS ${FILTER_FILE} filter LIMIT_COUNT 1)
execute_process(COMMAND ${PROGRAM} --gtest_list_tests "--gtest_filter=-${filter}"
  OUTPUT_VARIABLE listed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests ended with ${status}")
endif()
# The listing is a suite per line (its name ends in a dot; a typed suite's
# type follows as a comment), then its tests indented.
string(REPLACE "\n" ";" lines "${listed}")
set(unowned "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #]+)")
    set(suite ${CMAKE_MATCH_1})
  elseif(line MATCHES "^  ([^ ]+)")
    list(APPEND unowned "${suite}${CMAKE_MATCH_1}")
  endif()
endforeach()
if(unowned)
  list(JOIN unowned "\n  " shown)
  message(FATAL_ERROR "Tests in ${PROGRAM} that no module's suites pick, so they never run on their own:\n  ${shown}\n"
    "Name their suites with TEST, TEST_F, TEST_P or TYPED_TEST in the module's own sources.")
endif()
