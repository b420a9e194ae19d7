// The machine checks' query read from query strings.
#include <gtest/gtest.h>

#include "local/system_check_api/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::system_check_api {
namespace {

TEST(SystemCheckQueries, Cases) {
  testing::RecordCases cases;
  cases.add<SystemCheckQuery>("SystemCheckQuery");
  EXPECT_GE(cases.run("src/local/system_check_api/testdata/queries.txt"), 3);
}

}  // namespace
}  // namespace rez::system_check_api
