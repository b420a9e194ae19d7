// The table listing against the loopback stand-in for Cloudflare's API,
// its D1 database a real SQLite file: tables and views are counted
// together, and only while there are at most fifty of them.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "providers/cloudflare/cloudflare_stub.hpp"
#include "providers/cloudflare_d1/browse.hpp"

namespace rez::d1 {
namespace {

// `tables` tables t00… (table k holding k rows) and one view over t00.
std::string schema_sql(int tables) {
  std::string sql;
  for (int k = 0; k < tables; ++k) {
    const std::string name = (k < 10 ? "t0" : "t") + std::to_string(k);
    sql += "create table " + name + "(x);";
    for (int r = 0; r < k % 4; ++r) sql += "insert into " + name + " values(" + std::to_string(r) + ");";
  }
  return sql + "create view v as select x from t03;";
}

int queries(const cloudflare_stub::Stub& stub) {
  int n = 0;
  for (const auto& s : stub.log()) n += s.find("path")->as_string().ends_with("/query");
  return n;
}

TEST(D1Listing, TablesAndViewsCountedTogetherUpToFifty) {
  cloudflare_stub::Stub stub;
  ASSERT_NE(stub.port(), 0);
  testing::ScopedEnv base("REZ_CLOUDFLARE_API_BASE", stub.base());
  auto c = cloudflare::Client::make(cloudflare::Credentials{"token-one", "acct1", "env"});
  ASSERT_TRUE(c);

  struct Case {
    int tables;          // plus one view
    bool counted;        // 1 to 50 objects in all
  };
  for (const Case& k : {Case{49, true}, Case{50, false}}) {
    const std::string db = "db" + std::to_string(k.tables);
    stub.database(db, "main", schema_sql(k.tables));
    stub.clear_log();
    auto listed = table_listing(*c, db);
    ASSERT_TRUE(listed) << json::write(json::Value(listed.error().body));
    const auto& list = listed->find("tables")->as_array();
    ASSERT_EQ(list.size(), static_cast<std::size_t>(k.tables + 1));
    // No indexes: the listing, the pragmas, and the counts when asked.
    EXPECT_EQ(queries(stub), k.counted ? 3 : 2) << k.tables;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const json::Value* count = list[i].find("rowCount");
      ASSERT_NE(count, nullptr);
      if (!k.counted) {
        EXPECT_TRUE(count->is_null()) << i;
        continue;
      }
      std::int64_t n = -1;
      ASSERT_TRUE(count->get_i64(n)) << i;
      const bool view = list[i].find("kind")->as_string() == "view";
      EXPECT_EQ(n, view ? 3 : static_cast<std::int64_t>(i % 4)) << list[i].find("name")->as_string();
    }
    EXPECT_EQ(list.back().find("name")->as_string(), "v");
  }
}

}  // namespace
}  // namespace rez::d1
