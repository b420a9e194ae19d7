// The real program with its projects kept in a real Postgres: a bundle goes
// in as the project's rows (no folder), lists and reads back, comes out
// again, and an id the rows hold is refused as it is for a folder.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "storedb/db/pg_cluster.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

// The task list's titles (as `key` names them), in name order.
std::vector<std::string> titles_of(const json::Value& list, std::string_view key = "title") {
  std::vector<std::string> out;
  // Anything but an array leaves the list empty, so a wrongly shaped answer shows up as a failed
  // comparison with the expected titles.
  if (list.is_array())
    for (const auto& t : list.as_array()) out.push_back(kf::str(t, key));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ProjectBundleOnKivdWithADatabase, GoesInAsRowsAndComesOutAgain) {
  rez::testing::PgCluster pg;
  // The cluster is declared before the server, so it is destroyed after it and the database
  // outlives the program that uses it.
  kf::Served s({{"DATABASE_URL", pg.url()}});
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/db/bootstrap").status, 200u);
  // The bundle's own id is "src" while the import asks for "p", so each later check on "p" also
  // shows that asId wins over the id inside the bundle.
  const std::string bundle =
      R"({"version":4,"exportedAt":"2026-12-01T00:00:00Z","project":{"meta":{"id":"src","title":"P"}},"files":[],)"
      R"("tasks":{"tasks":[{"id":"t_1","title":"First","status":"todo","createdAt":"2026-12-01T00:00:00Z"},)"
      R"({"id":"t_2","title":"Second","status":"todo","createdAt":"2026-12-01T00:00:00Z"},)"
      R"({"id":"t_3","title":"Third","status":"done","createdAt":"2026-12-01T00:00:00Z"}]}})";
  kf::Answer in = s.call("POST", "/api/import", R"({"asId":"p","bundle":)" + bundle + "}");
  ASSERT_EQ(in.status, 200u) << in.body;
  EXPECT_EQ(in.body, R"({"ok":true,"id":"p","warnings":[]})");
  EXPECT_FALSE(fs::exists(s.home.root() / "p"));
  EXPECT_EQ(pg.sql("select count(*) from rez.projects where id = 'p';"), "1");

  kf::Answer listed = s.call("GET", "/api/projects");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_NE(listed.body.find(R"("id":"p")"), std::string::npos) << listed.body;
  kf::Answer tasks = s.call("GET", "/api/projects/p/tasks");
  ASSERT_EQ(tasks.status, 200u) << tasks.body;
  const json::Value tv = tasks.json();
  // Both answer shapes are accepted, an object with a "tasks" member or the bare list. The pointer
  // looks into tv, which therefore has to stay a named value; an object without the member gives
  // null, caught by the next check.
  const json::Value* list = tv.is_object() ? tv.find("tasks") : &tv;
  ASSERT_NE(list, nullptr) << tasks.body;
  // This endpoint gives a task's title as "text", whereas the bundle below keeps it under "title",
  // the default key.
  EXPECT_EQ(titles_of(*list, "text"), (std::vector<std::string>{"First", "Second", "Third"})) << tasks.body;

  kf::Answer out = s.call("GET", "/api/projects/p/export");
  ASSERT_EQ(out.status, 200u) << out.body;
  const json::Value exported = out.json();
  EXPECT_EQ(kf::str(kf::member(kf::member(exported, "project"), "meta"), "id"), "p");
  EXPECT_EQ(titles_of(kf::member(kf::member(exported, "tasks"), "tasks")),
            (std::vector<std::string>{"First", "Second", "Third"}));

  // The same request that succeeded above now has to fail, because the id is taken by rows alone,
  // with no folder there to find.
  kf::Answer again = s.call("POST", "/api/import", R"({"asId":"p","bundle":)" + bundle + "}");
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.body, R"({"error":"project 'p' already exists — import under a different id"})");
  EXPECT_EQ(s.call("GET", "/api/projects/nope/export").status, 404u);
}
