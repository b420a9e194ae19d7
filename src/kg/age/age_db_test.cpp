// The mirror's side in a real database without Apache AGE (this machine's
// Postgres has none): the sentences of the steps that can run here, and a
// connection that stays usable after each failure.
#include <gtest/gtest.h>

#include "base/json/value.hpp"
#include "kg/age/age.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"

namespace age = rez::age;

namespace {

TEST(AgeDatabase, WithoutAConnectionBothSayNoneIsConnected) {
  rez::db::disconnect();
  auto q = age::run_query("select 1", 1);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message, "no database connected");
  auto w = age::write_mirror(age::graph_name("p1"), {}, {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "no database connected");
  EXPECT_FALSE(age::graph_store_handle());
}

TEST(AgeDatabase, APostgresWithoutAgeFailsAtTheSessionSetupEveryTime) {
  rez::testing::PgCluster pg;
  ASSERT_TRUE(rez::db::connect(pg.url()));
  EXPECT_FALSE(age::graph_store_handle());
  rez::json::Array nodes;
  rez::json::Object n;
  n.push_back("id", "task:t1");
  n.push_back("kind", "task");
  nodes.push_back(rez::json::Value(std::move(n)));
  // Twice each: the failed transaction is rolled back, so the pooled
  // connection answers the next call with the same sentence.
  for (int round = 0; round < 2; ++round) {
    auto q = age::run_query("select 1", 1);
    ASSERT_FALSE(q);
    const std::string& qs = q.error().message;
    EXPECT_EQ(qs.rfind("age: session setup: ", 0), 0u) << qs;
    EXPECT_NE(qs.find("age"), std::string::npos);
    auto w = age::write_mirror(age::graph_name("p1"), nodes, {});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message.rfind("age: session setup: ", 0), 0u) << w.error().message;
    EXPECT_EQ(w.error().message, qs) << "one sentence for one failed step";
  }
  rez::db::disconnect();
}

// An agtype parameter on a real Postgres: sent, in the extension's binary
// form, only where the statement's type for it is named agtype (here a
// stand-in domain in another schema than the extension's, whose binary
// input keeps the bytes as they came); a text, json or jsonb parameter is
// the wrong-type error before anything is sent, through a prepared
// statement and a one-off one alike, and the connection stays usable.
TEST(AgeDatabase, AnAgtypeParameterIsSentOnlyToAnAgtype) {
  rez::testing::PgCluster pg;
  ASSERT_TRUE(rez::db::connect(pg.url()));
  pg.sql("create schema mirror_test; create domain mirror_test.agtype as text;"
         "create table mirror_test.t (x text, j json, b jsonb, a mirror_test.agtype);");
  const age::AgIn value{"{\"id\": \"task:t1\", \"title\": \"caf\xC3\xA9\"}"};
  struct Case {
    const char* column;
    const char* type;  // the type the statement gives the parameter; empty where it is taken
  };
  const Case cases[] = {{"x", "text"}, {"j", "json"}, {"b", "jsonb"}, {"a", ""}};
  for (bool cached : {true, false}) {
    for (const auto& c : cases) {
      const std::string sql = std::string("insert into mirror_test.t (") + c.column + ") values ($1)";
      auto ran = rez::db::guarded<std::uint64_t>([&](rez::db::CachedClient& client) -> rez::Result<std::uint64_t> {
        auto r = cached ? client.query(sql, {value.param()}) : client.query_once(sql, {value.param()});
        if (!r) return rez::fail(rez::db::error_text(r.error()));
        return r->affected();
      });
      if (*c.type) {
        ASSERT_FALSE(ran) << c.column;
        EXPECT_EQ(ran.error().message, rez::db::wrong_type(0, c.type, "kg::age::AgIn").message) << c.column;
        EXPECT_EQ(ran.error().message, std::string("error serializing parameter 0: cannot convert between the type "
                                                   "`kg::age::AgIn` and the Postgres type `") +
                                           c.type + "`");
      } else {
        ASSERT_TRUE(ran) << ran.error().message;
        EXPECT_EQ(*ran, 1u);
      }
    }
  }
  // Only the two agtype rows were written, each the version byte and the text.
  const std::string counted = pg.sql(
      "select count(*), count(x), count(j), count(b), "
      "count(*) filter (where a = E'\\x01' || '{\"id\": \"task:t1\", \"title\": \"caf\xC3\xA9\"}') "
      "from mirror_test.t");
  EXPECT_NE(counted.find("2|0|0|0|2"), std::string::npos) << counted;
  // A value read back through the agtype reading drops the version byte.
  auto back = rez::db::guarded<std::string>([&](rez::db::CachedClient& client) -> rez::Result<std::string> {
    auto r = client.query_once("select $1::mirror_test.agtype", {value.param()});
    if (!r) return rez::fail(rez::db::error_text(r.error()));
    auto raw = r->opt_text_any(0, 0);
    if (!raw || !*raw) return rez::fail("no value");
    auto out = age::AgOut::from_database(**raw);
    if (!out) return std::unexpected(out.error());
    return out->text;
  });
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, value.text);
  rez::db::disconnect();
}

}  // namespace
