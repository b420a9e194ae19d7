// The rows of Cloudflare's lists, item by item, and the D1 database list
// with each database's own counts, read from the stand-in for Cloudflare's
// API on loopback.
#include "providers/cloudflare/rows.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "providers/cloudflare/cloudflare_stub.hpp"

namespace rez::cloudflare {
namespace {

// Dereferences the parse result without a check, so the text given must be valid JSON; bare values
// such as `null` and `[1]` count as that and stand for items that are no objects.
json::Value row_input(const char* text) { return *json::parse(text); }

// Drives the row functions through one table, then the helpers that work on finished rows, all on
// parsed text with no client or environment involved.
TEST(CloudflareRows, EachItemItsRowAndTheDefaults) {
  using Row = json::Value (*)(const json::Value&);
  // `want` is compared with the written text of the whole row, so a changed member order, a
  // missing member or an extra one fails the case as much as a wrong value does.
  struct Case {
    Row row;
    const char* item;
    const char* want;
  };
  const Case cases[] = {
      {&d1_database_row, R"J({"uuid":"u1","name":"main","num_tables":2,"extra":1})J",
       R"J({"id":"u1","name":"main","version":null,"numTables":2,"fileSize":null,"createdAt":null})J"},
      {&d1_database_row, R"J({"uuid":7})J",
       R"J({"id":"","name":null,"version":null,"numTables":null,"fileSize":null,"createdAt":null})J"},
      {&r2_object_row, R"J({"key":"a/b","size":3,"etag":"e","uploaded":"u","http_metadata":{"contentType":"text/plain"}})J",
       R"J({"key":"a/b","size":3,"etag":"e","lastModified":"u","contentType":"text/plain"})J"},
      // A last_modified that is there wins, null included; a missing size is 0.
      {&r2_object_row, R"J({"key":1,"last_modified":null,"uploaded":"u","http_metadata":"x"})J",
       R"J({"key":"","size":0,"etag":null,"lastModified":null,"contentType":null})J"},
      {&r2_object_row, "[1]", R"J({"key":"","size":0,"etag":null,"lastModified":null,"contentType":null})J"},
      {&worker_script_row, R"J({"id":"api","name":"other","handlers":["fetch"],"created_on":"c"})J",
       R"J({"name":"api","createdOn":"c","modifiedOn":null,"deploymentId":null,"handlers":["fetch"]})J"},
      // An id that is no text gives "", with no fall-back to the name.
      {&worker_script_row, R"J({"id":5,"name":"other"})J",
       R"J({"name":"","createdOn":null,"modifiedOn":null,"deploymentId":null,"handlers":[]})J"},
      {&worker_script_row, R"J({"name":"n"})J",
       R"J({"name":"n","createdOn":null,"modifiedOn":null,"deploymentId":null,"handlers":[]})J"},
      {&zone_row, R"J({"id":"z1","name":"example.com","status":"active"})J", R"J({"id":"z1","name":"example.com"})J"},
      {&zone_row, "null", R"J({"id":null,"name":null})J"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(c.row(row_input(c.item))), c.want) << c.item;

  // The empty object in the middle still yields a row, so its id reads as "" and the ids stay in
  // step with the rows: three items, three ids.
  const json::Array rows = rows_of(row_input(R"J([{"uuid":"a"},{},{"uuid":"c"}])J"), &d1_database_row);
  EXPECT_EQ(d1_database_ids(rows), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_TRUE(rows_of(row_input(R"J({"uuid":"a"})J"), &d1_database_row).empty()) << "a result that is no list";
  // The names come from finished rows, where the id has already been preferred to the name:
  // {"id":"x"} and {"name":"y"} both end up under `name`.
  EXPECT_EQ(worker_script_names(rows_of(row_input(R"J([{"id":"x"},{"name":"y"}])J"), &worker_script_row)),
            (std::vector<std::string>{"x", "y"}));

  EXPECT_EQ(domain_text(row_input(R"J({"domain":"cdn.example.com","enabled":true})J")).value_or("-"), "cdn.example.com");
  // A domain that is a number, an entry that is bare text and an entry without the member each
  // give none.
  for (const char* none : {R"J({"domain":1})J", R"J("cdn.example.com")J", "{}"})
    EXPECT_FALSE(domain_text(row_input(none))) << none;

  // Starts from counts 1 and 10. The record's 4 replaces the first, its null leaves the 10
  // standing, and its name is not taken over.
  json::Value row = d1_database_row(row_input(R"J({"uuid":"a","num_tables":1,"file_size":10})J"));
  merge_d1_detail(row, row_input(R"J({"num_tables":4,"file_size":null,"name":"other"})J"));
  EXPECT_EQ(json::write(row), R"J({"id":"a","name":null,"version":null,"numTables":4,"fileSize":10,"createdAt":null})J");
  // A record that is no object changes nothing, so the 4 from the merge before is still there.
  merge_d1_detail(row, row_input("[1]"));
  EXPECT_EQ(row.find("numTables")->as_uint(), 4u);
}

// Nine databases: the list once, then each one's record, eight and then one;
// a record that cannot be read leaves its row as the list had it.
TEST(CloudflareRows, TheD1ListTakesEachDatabasesOwnCounts) {
  // The stub comes first because its address goes into the environment the client reads; being
  // declared first, it also outlives the overrides that point at it.
  cloudflare_stub::Stub stub;
  testing::ScopedEnv base("REZ_CLOUDFLARE_API_BASE", stub.base());
  testing::ScopedEnv token("CLOUDFLARE_API_TOKEN", "rows-token");
  testing::ScopedEnv account("CLOUDFLARE_ACCOUNT_ID", "acct1");
  // Database number i gets i tables, so a count that lands in the wrong row shows up below: db3
  // must report 3, not merely some number.
  for (int i = 1; i <= 9; ++i) {
    std::string sql;
    for (int t = 0; t < i; ++t) sql += "create table t" + std::to_string(t) + "(a);";
    stub.database("db" + std::to_string(i), "d" + std::to_string(i), sql);
  }
  // The failing record is the ninth, the one left over after a full group of eight.
  stub.no_record("db9");
  auto listed = load_d1_list();
  ASSERT_TRUE(listed) << json::write(json::Value(listed.error().body));
  EXPECT_EQ(listed->credentials.account_id, "acct1");
  ASSERT_EQ(listed->rows.size(), 9u);
  // The list alone carries no table count, so the numbers checked further down can only come from
  // the single records.
  EXPECT_TRUE(listed->rows[0].find("numTables")->is_null());
  const json::Array rows = with_d1_details(listed->credentials, listed->rows);
  ASSERT_EQ(rows.size(), 9u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(rows[i].find("id")->as_string(), "db" + std::to_string(i + 1));
    EXPECT_EQ(rows[i].find("numTables")->as_uint(), i + 1);
    EXPECT_GT(rows[i].find("fileSize")->as_uint(), 0u);
  }
  EXPECT_TRUE(rows[8].find("numTables")->is_null()) << "db9's record answered 404";
  EXPECT_TRUE(rows[8].find("fileSize")->is_null());
  int records = 0;
  // The trailing slash keeps the request for the list itself out of the sum; each match adds 1,
  // and the record that answers 404 counts too.
  for (const auto& s : stub.log()) records += s.find("path")->as_string().starts_with("/accounts/acct1/d1/database/");
  EXPECT_EQ(records, 9);
  EXPECT_TRUE(with_d1_details(listed->credentials, {}).empty());
}

}  // namespace
}  // namespace rez::cloudflare
