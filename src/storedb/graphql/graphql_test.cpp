#include "storedb/graphql/graphql.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db/pg_cluster.hpp"

namespace rez::graphql {
namespace {

// Debian packages no pg_graphql, so the cluster (a real Postgres started in a
// temp folder) first answers as a database without the extension, and then
// gets a plpgsql function of the extension's name and signature as a
// stand-in. The stand-in echoes its arguments and the session it ran in, and
// a few query texts make it fail or write the way a real resolver would.
constexpr const char* kStandIn = R"SQL(
create schema graphql;
create table public.graphql_writes (n int);
create function graphql.resolve(query text, variables jsonb default '{}', "operationName" text default null,
                                extensions jsonb default null) returns jsonb language plpgsql as $$
begin
  if query = 'too slow' then
    raise exception 'canceling statement due to statement timeout' using errcode = 'query_canceled';
  elsif query = 'refused' then
    raise exception 'the request was refused' using detail = 'field x is unknown';
  elsif query = 'mutation' then
    insert into public.graphql_writes values (1);
  end if;
  return jsonb_build_object('query', query, 'variables', variables, 'operationName', "operationName",
                            'readOnly', current_setting('transaction_read_only'),
                            'timeout', current_setting('statement_timeout'),
                            'searchPath', current_setting('search_path'));
end $$;
)SQL";

// The answer, the database's failure ("error: "), or the failure to reach it ("unreachable: ").
std::string answer(const Result<Result<json::Value>>& r) {
  if (!r) return "unreachable: " + r.error().message;
  return *r ? json::write(**r) : "error: " + r->error().message;
}

TEST(GraphqlResolve, HandsTheRequestToTheDatabaseInsideItsOwnTransaction) {
  EXPECT_EQ(answer(execute_pooled({"{ a }", std::nullopt, std::nullopt}, false)), "unreachable: no database connected");
  rez::testing::PgCluster pg;
  ASSERT_TRUE(db::connect(pg.url()));

  // Without the extension the database's own words come back.
  EXPECT_EQ(answer(execute_pooled({"{ a }", std::nullopt, std::nullopt}, false)),
            "error: schema \"graphql\" does not exist");

  pg.sql(kStandIn);
  struct Case {
    const char* what;
    Request request;
    bool writes;
    std::string want;
  };
  const std::vector<Case> cases{
      {"no variables are sent as an empty object, no operation name as null",
       {"{ a }", std::nullopt, std::nullopt},
       false,
       R"({"query":"{ a }","timeout":"5s","readOnly":"on","variables":{},"searchPath":"rez, public","operationName":null})"},
      {"variables and the operation name travel as given",
       {"query Q { a }", *json::parse(R"({"x":[1,"two"]})"), "Q"},
       true,
       R"({"query":"query Q { a }","timeout":"5s","readOnly":"off","variables":{"x":[1,"two"]},"searchPath":"rez, public","operationName":"Q"})"},
      {"a statement stopped by the time limit", {"too slow", std::nullopt, std::nullopt}, true,
       "error: query timed out after 5s"},
      {"the database's message with its detail", {"refused", std::nullopt, std::nullopt}, true,
       "error: the request was refused (field x is unknown)"},
      {"a write without writes allowed", {"mutation", std::nullopt, std::nullopt}, false,
       "error: cannot execute INSERT in a read-only transaction"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(execute_pooled(c.request, c.writes)), c.want) << c.what;
  EXPECT_EQ(pg.sql("select count(*) from public.graphql_writes"), "0") << "the refused write was rolled back";

  // With writes allowed the write is committed. The failures above gave their
  // connections back in a usable state: more requests than the pool holds
  // all succeed.
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(answer(execute_pooled({"mutation", std::nullopt, std::nullopt}, true)).starts_with("{")) << i;
  EXPECT_EQ(pg.sql("select count(*) from public.graphql_writes"), "12");
  // While the database is moved, another thread's request never reaches it.
  {
    db::MigrationGuard moving;
    std::string other;
    std::thread([&] { other = answer(execute_pooled({"{ a }", std::nullopt, std::nullopt}, false)); }).join();
    EXPECT_EQ(other, "unreachable: the database is being migrated — retry in a moment");
  }
  db::disconnect();
}

}  // namespace
}  // namespace rez::graphql
