// The GraphQL routes on the real program without a database.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace rez::graphql {
namespace {

namespace kf = rez::kivd_fixture;

TEST(GraphqlKivd, WithoutADatabase) {
  kf::Served s(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto status = s.call("GET", "/api/graphql/status");
  ASSERT_EQ(status.status, 200u) << status.body;
  EXPECT_EQ(status.body, R"({"available":false,"extVersion":null,"allowMutations":false,"schemaVersion":null})");
  auto blank = s.call("POST", "/api/graphql", R"({"query":"  "})");
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(blank.body, R"({"error":"query must not be empty"})");
  auto none = s.call("POST", "/api/graphql", R"({"query":"{x}"})");
  EXPECT_EQ(none.status, 500u);
  EXPECT_EQ(none.body, R"({"error":"could not reach the database: no database connected"})");
}

}  // namespace
}  // namespace rez::graphql
