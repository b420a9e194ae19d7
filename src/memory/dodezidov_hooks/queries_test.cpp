// The automatic-capture status's query read from query strings.
#include <gtest/gtest.h>

#include "memory/dodezidov_hooks/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::dodezidov_hooks {
namespace {

TEST(AutoStatusQueries, Cases) {
  testing::RecordCases cases;
  cases.add<AutoStatusQuery>("AutoStatusQuery");
  EXPECT_GE(cases.run("src/memory/dodezidov_hooks/testdata/queries.txt"), 3);
}

}  // namespace
}  // namespace rez::dodezidov_hooks
