// The service log's query read from query strings.
#include <gtest/gtest.h>

#include "local/services/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::services {
namespace {

TEST(ServiceQueries, Cases) {
  testing::RecordCases cases;
  cases.add<ServiceLogsQuery>("ServiceLogsQuery");
  EXPECT_GE(cases.run("src/local/services/testdata/queries.txt"), 4);
}

}  // namespace
}  // namespace rez::services
