// The session search's query read from query strings.
#include <gtest/gtest.h>

#include "seats/session_search/search.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::session_search {
namespace {

TEST(SessionSearchQueries, Cases) {
  testing::RecordCases cases;
  cases.add<SessionSearchQuery>("SessionSearchQuery");
  EXPECT_GE(cases.run("src/seats/session_search/testdata/queries.txt"), 5);
}

}  // namespace
}  // namespace rez::session_search
