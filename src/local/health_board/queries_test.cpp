// The health light's query read from query strings.
#include <gtest/gtest.h>

#include "local/health_board/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::health_board {
namespace {

TEST(HealthBoardQueries, Cases) {
  testing::RecordCases cases;
  cases.add<ServicesHealthQuery>("ServicesHealthQuery");
  EXPECT_GE(cases.run("src/local/health_board/testdata/queries.txt"), 3);
}

}  // namespace
}  // namespace rez::health_board
