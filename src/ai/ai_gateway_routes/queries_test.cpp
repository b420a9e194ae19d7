// The gateway log's query read from query strings.
#include <gtest/gtest.h>

#include "ai/ai_gateway_routes/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::ai_gateway_routes {
namespace {

TEST(GatewayLogQueries, Cases) {
  testing::RecordCases cases;
  cases.add<GatewayLogQuery>("GatewayLogQuery");
  EXPECT_GE(cases.run("src/ai/ai_gateway_routes/testdata/queries.txt"), 4);
}

}  // namespace
}  // namespace rez::ai_gateway_routes
