// The saved queries file in a private configuration folder: ids, order,
// databases kept apart, mode 0600, sorted keys, and a damaged file that
// the changes refuse to overwrite.
#include "providers/cloudflare_d1/saved.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

namespace rez::d1 {
namespace {

// Resolves queries_path() at each call, so it reads the test's own file while XDG_CONFIG_HOME
// points to the temporary folder.
std::string file_text() {
  std::ifstream in(queries_path());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// at() throws on a list that is too short; the entry itself must have a string "id".
std::string id_at(const json::Array& list, std::size_t i) { return list.at(i).find("id")->as_string(); }

// One sequence of changes against one file, so each count below depends on the steps before it.
TEST(D1SavedQueries, OrderIdsAndDatabasesApart) {
  testing::TempDir t;
  testing::ScopedEnv config("XDG_CONFIG_HOME", t.path().string());
  EXPECT_TRUE(list_queries("db1").empty()) << "no file yet";
  auto one = put_query("db1", std::nullopt, "first", "select 1");
  ASSERT_TRUE(one);
  // The same name again on purpose: names need not be unique, and the second save adds an entry
  // instead of replacing the first.
  auto two = put_query("db1", std::nullopt, "first", "select 2");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  const std::string a = id_at(*two, 0), b = id_at(*two, 1);
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    // 18 is "q-" plus two hex digits for each of 8 random bytes.
    EXPECT_EQ(id.size(), 18u);
    EXPECT_EQ(id.substr(0, 2), "q-");
    // The search starts at index 2 because "q" and "-" are not hex digits themselves.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << id;
  }
  ASSERT_TRUE(put_query("z-db", std::nullopt, "other", "select 3"));
  auto renamed = put_query("db1", a, "renamed", "select 11");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(id_at(*renamed, 0), a) << "changed in place";
  EXPECT_EQ(renamed->at(0).find("name")->as_string(), "renamed");
  EXPECT_EQ(renamed->at(0).find("sql")->as_string(), "select 11");
  // Well formed but not in the list, so the query is appended as the third entry under a new id.
  auto unknown = put_query("db1", std::string("q-0000000000000000"), "new", "x");
  ASSERT_TRUE(unknown);
  ASSERT_EQ(unknown->size(), 3u);
  EXPECT_NE(id_at(*unknown, 2), "q-0000000000000000") << "an unknown id is not taken";

  auto blank = put_query("db1", std::nullopt, "  ", "x");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().status, 400);
  EXPECT_EQ(blank.error().message, "name must not be empty");

  // db1 holds a, b and the entry from the unknown id; removing b leaves two.
  auto gone = delete_query("db1", b);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->size(), 2u);
  // Deleting an id that is not there succeeds and changes nothing.
  ASSERT_TRUE(delete_query("db1", "q-nothing"));
  EXPECT_EQ(list_queries("z-db").size(), 1u) << "the other database is untouched";

  struct stat st{};
  ASSERT_EQ(::stat(queries_path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = file_text();
  EXPECT_LT(text.find("\"db1\""), text.find("\"z-db\"")) << "keys sorted";
  EXPECT_NE(text.find("\n  \"db1\""), std::string::npos) << "two-space indentation";
}

// Covers four kinds of damage: cut-off JSON, a top level that is no object, a database entry that
// is no list, and a query that lacks updatedAt.
TEST(D1SavedQueries, ADamagedFileIsNeverOverwritten) {
  testing::TempDir t;
  testing::ScopedEnv config("XDG_CONFIG_HOME", t.path().string());
  // No save has run yet to create the folder, and write_file below needs it.
  std::filesystem::create_directories(queries_dir());
  // A query without its time of saving is not a saved query: one such
  // entry fails the whole file, however sound the others.
  for (const char* damaged : {"{\"db1\": [ {\"id\": \"q-1\"", "[1,2]", "{\"db1\": 5}",
                              "{\"db1\": [{\"id\":\"q-1\",\"name\":\"a\",\"sql\":\"select 1\",\"updatedAt\":\"t\"},"
                              "{\"id\":\"q-2\",\"name\":\"b\",\"sql\":\"select 2\"}]}"}) {
    testing::write_file(queries_path(), damaged);
    // list_queries cannot report a failure, so damage looks like an empty list here; the two
    // changes below do report it.
    EXPECT_TRUE(list_queries("db1").empty()) << damaged;
    auto put = put_query("db1", std::nullopt, "n", "select 1");
    ASSERT_FALSE(put) << damaged;
    EXPECT_EQ(put.error().status, 500);
    // Start and end are compared apart because the reason between them differs with the damage.
    EXPECT_TRUE(put.error().message.starts_with("d1-queries.json does not parse (")) << put.error().message;
    EXPECT_TRUE(put.error().message.ends_with(") — fix or move the file; it is not overwritten"));
    auto del = delete_query("db1", "q-1");
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().message, put.error().message);
    // Read after both a put and a delete, so neither may have touched the bytes.
    EXPECT_EQ(file_text(), damaged) << "the file stays as it was";
  }
}

// Each put loads the file, appends and saves. Without one lock over all three steps, two threads
// could load the same list and the later save would drop the other's query.
TEST(D1SavedQueries, ConcurrentSavesAllLand) {
  testing::TempDir t;
  testing::ScopedEnv config("XDG_CONFIG_HOME", t.path().string());
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([i] { (void)put_query("db1", std::nullopt, "q" + std::to_string(i), "select 1"); });
  // All threads must be done before the file is read and before t and config go out of scope.
  for (auto& th : threads) th.join();
  auto parsed = json::parse(file_text());
  ASSERT_TRUE(parsed);
  // Just the count is checked: the order of the entries depends on thread scheduling.
  EXPECT_EQ(parsed->find("db1")->as_array().size(), 20u);
}

}  // namespace
}  // namespace rez::d1
