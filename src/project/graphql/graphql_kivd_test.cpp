// The GraphQL routes on the real program without a database.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "storedb/db/pg_cluster.hpp"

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

// Debian packages no pg_graphql: the real server gets a plpgsql function of
// the resolver's name in its place, which writes a row for the query text
// "mutation" and echoes whether its transaction was read-only.
constexpr const char* kResolverStandIn = R"SQL(
create schema graphql;
create table public.graphql_writes (n int);
create function graphql.resolve(query text, variables jsonb default '{}', "operationName" text default null,
                                extensions jsonb default null) returns jsonb language plpgsql as $$
begin
  if query = 'mutation' then insert into public.graphql_writes values (1); end if;
  return jsonb_build_object('data', jsonb_build_object('readOnly', current_setting('transaction_read_only')));
end $$;
)SQL";

TEST(GraphqlKivd, OnADatabaseWritesOnlyOnceTheSettingAllowsThem) {
  rez::testing::PgCluster pg;
  pg.sql(kResolverStandIn);
  kf::Served s(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}, {"DATABASE_URL", pg.url()}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  // A refused write is GraphQL's own error form in a 200, and writes nothing.
  auto refused = s.call("POST", "/api/graphql", R"({"query":"mutation"})");
  EXPECT_EQ(refused.status, 200u) << refused.body;
  EXPECT_EQ(refused.body, R"({"errors":[{"message":"cannot execute INSERT in a read-only transaction"}]})");
  EXPECT_EQ(pg.sql("select count(*) from public.graphql_writes"), "0");
  auto read = s.call("POST", "/api/graphql", R"({"query":"{ a }"})");
  EXPECT_EQ(read.body, R"({"data":{"readOnly":"on"}})");

  auto on = s.call("PUT", "/api/graphql/settings", R"({"allowMutations":true})");
  ASSERT_EQ(on.status, 200u) << on.body;
  EXPECT_EQ(on.body, R"({"allowMutations":true})");
  auto status = s.call("GET", "/api/graphql/status");
  EXPECT_EQ(status.json().find("allowMutations") ? *status.json().find("allowMutations") : json::Value(),
            json::Value(true))
      << status.body;
  auto wrote = s.call("POST", "/api/graphql", R"({"query":"mutation"})");
  EXPECT_EQ(wrote.body, R"({"data":{"readOnly":"off"}})");
  EXPECT_EQ(pg.sql("select count(*) from public.graphql_writes"), "1");
}

}  // namespace
}  // namespace rez::graphql
