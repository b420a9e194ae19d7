#include "base/env/env.hpp"
#include "storedb/storage_boot/storage_boot.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "secrets/secrets_json/secrets_json.hpp"

namespace rez::storage_boot {
namespace {

namespace fs = std::filesystem;
using Kind = DatabaseOutcome::Kind;

void project(const fs::path& dir, std::initializer_list<const char*> files) {
  for (const char* f : files) testing::write_file(dir / f, "{}");
}

TEST(StorageBootCount, OnlyFirstLevelFoldersWithAMarkerCount) {
  testing::TempDir r;
  project(r / "a", {"project.json"});
  project(r / "b", {"rez.json"});
  project(r / "c", {"rez.json", "project.json"});  // once, as the folder layout
  project(r / ".hidden", {"project.json"});
  project(r / "deep/inner", {"project.json"});  // only the first level
  fs::create_directories(r / "d/project.json");   // a folder, not a file
  testing::write_file(r / "project.json", "{}");  // a plain file in the root
  fs::create_directory_symlink(r / "a", r / "linked");  // links are followed
  auto n = count_projects(r.path());
  EXPECT_EQ(n.projects, 4u);
  EXPECT_EQ(n.v2, 2u);
  EXPECT_EQ(count_projects(r / "missing").projects, 0u);
  EXPECT_EQ(count_projects(r / "project.json").projects, 0u);
}

TEST(StorageBootReport, EachSituationHasItsMessageOptionsAndDatabasePart) {
  testing::TempDir empty, one, three;
  project(one / "p", {"project.json"});
  project(three / "a", {"project.json"});
  project(three / "b", {"rez.json"});
  project(three / "c", {"rez.json"});
  const std::string url = "postgres://rez@127.0.0.1:5999/rez?sslmode=disable";
  DatabaseOutcome none;
  DatabaseOutcome up{Kind::Connected, url, "", "15.8", 15};
  DatabaseOutcome up_bare{Kind::Connected, url, "", "15.8", std::nullopt};
  DatabaseOutcome down{Kind::NotAnswering, url, "connection refused", "", std::nullopt};
  const std::string E = empty.path().string(), O = one.path().string(), T = three.path().string();
  struct Case {
    const fs::path* root;
    DatabaseOutcome db;
    std::string json;
  } cases[] = {
      {&empty.path(), none,
       R"({"situation":"files","blocked":false,"root":")" + E +
           R"(","fileProjects":0,"v2Projects":0,"database":null,"message":"A new projects folder: )" + E +
           R"(.","options":[]})"},
      {&three.path(), none,
       R"({"situation":"files","blocked":false,"root":")" + T +
           R"(","fileProjects":3,"v2Projects":2,"database":null,"message":"3 projects in )" + T +
           R"(.","options":[]})"},
      {&empty.path(), up,
       R"({"situation":"database","blocked":false,"root":")" + E +
           R"(","fileProjects":0,"v2Projects":0,"database":{"url":")" + url +
           R"(","error":null,"schemaVersion":15},"message":"The projects are in the database )" + url +
           R"( (the old store). 0 projects are also in )" + E +
           R"(. \"Move your projects to files\" copies them into the folder and turns the database off.","options":[]})"},
      {&one.path(), up_bare,
       R"({"situation":"database","blocked":false,"root":")" + O +
           R"(","fileProjects":1,"v2Projects":0,"database":{"url":")" + url +
           R"(","error":null,"schemaVersion":null},"message":"The projects are in the database )" + url +
           R"( (the old store). 1 project are also in )" + O +
           R"(. \"Move your projects to files\" copies them into the folder and turns the database off.","options":[]})"},
      {&one.path(), down,
       R"({"situation":"database-down","blocked":false,"root":")" + O +
           R"(","fileProjects":1,"v2Projects":0,"database":{"url":")" + url +
           R"(","error":"connection refused","schemaVersion":null},"message":"The database )" + url +
           R"( does not answer (connection refused). Rez is showing the 1 project found in )" + O +
           R"(; the projects that live only in the database are not shown until it answers.",)"
           R"("options":["retry","start-postgres","forget-database"]})"},
      {&empty.path(), down,
       R"({"situation":"database-down-empty","blocked":true,"root":")" + E +
           R"(","fileProjects":0,"v2Projects":0,"database":{"url":")" + url +
           R"(","error":"connection refused","schemaVersion":null},"message":"Rez has a database stored ()" + url +
           R"() and it does not answer (connection refused). There are no projects in )" + E +
           R"(, so nothing can be shown, and an empty workbench would look as if your projects were gone: they are )"
           R"(not, they are in the database. Start the database and retry, open the projects folder you were using, )"
           R"(or forget the database to start with an empty folder.",)"
           R"("options":["retry","start-postgres","open-folder","forget-database"]})"},
  };
  for (const auto& c : cases) {
    auto r = build_report(*c.root, c.db);
    EXPECT_EQ(to_json(r), c.json);
    EXPECT_EQ(json::write(to_value(r)), c.json) << "the value and the text agree";
  }
}

TEST(StorageBootDecide, ADownDatabaseWithAnEmptyFolderBlocksAndTheGateAnswersTheReport) {
  testing::TempDir empty;
  // Before any decision: a files report for the root asked about.
  auto before = current(empty.path());
  EXPECT_EQ(before.situation, StoreSituation::Files);
  EXPECT_FALSE(blocked());
  EXPECT_FALSE(blocked_answer());

  rez::env::set_process("DATABASE_URL", "postgres://rez:s3cret@127.0.0.1:1/rez?sslmode=disable");
  auto r = decide(empty.path());
  EXPECT_EQ(r.situation, StoreSituation::DatabaseDownEmpty);
  EXPECT_TRUE(blocked());
  ASSERT_TRUE(r.database);
  EXPECT_EQ(r.database->url, "postgres://rez@127.0.0.1:1/rez?sslmode=disable");
  EXPECT_EQ(to_json(r).find("s3cret"), std::string::npos);
  EXPECT_EQ(to_json(current(fs::path("/elsewhere"))), to_json(r)) << "the last report, whatever root is asked";
  auto body = blocked_answer();
  ASSERT_TRUE(body);
  EXPECT_EQ(json::write(json::Value(*body)),
            R"({"error":)" + json::write(json::Value(r.message)) +
                R"(,"storage":"database-down-empty","options":["retry","start-postgres","open-folder","forget-database"]})");

  // The folder gains a project: down, not blocked.
  project(empty / "p", {"rez.json"});
  auto down = decide(empty.path());
  EXPECT_EQ(down.situation, StoreSituation::DatabaseDown);
  EXPECT_FALSE(blocked());
  EXPECT_FALSE(blocked_answer());

  // A blank URL counts as none.
  rez::env::set_process("DATABASE_URL", "  ");
  EXPECT_EQ(decide(empty.path()).situation, StoreSituation::Files);
  rez::env::unset_process("DATABASE_URL");
}

TEST(StorageBootDecide, TheStoredUrlOfTheSecretsFileCountsToo) {
  rez::env::unset_process("DATABASE_URL");
  testing::TempDir empty;
  testing::write_file(secrets_json::path(), R"({"DATABASE_URL":"postgres://rez:pw@127.0.0.1:1/rez"})");
  auto r = decide(empty.path());
  EXPECT_EQ(r.situation, StoreSituation::DatabaseDownEmpty);
  EXPECT_EQ(r.database->url, "postgres://rez@127.0.0.1:1/rez");
}

TEST(StorageBoot, ServeWhenBlockedTakesOnlyTheExactWords) {
  struct Case {
    const char* v;
    bool want;
  } cases[] = {{nullptr, false}, {"1", true}, {"on", true}, {"true", true}, {"yes", false},
               {"TRUE", false},  {" 1", false}, {"On", false}, {"", false}};
  for (const auto& c : cases) {
    if (c.v)
      rez::env::set_process("REZ_SERVE_WHEN_BLOCKED", c.v);
    else
      rez::env::unset_process("REZ_SERVE_WHEN_BLOCKED");
    EXPECT_EQ(serve_when_blocked(), c.want) << (c.v ? c.v : "(unset)");
  }
  rez::env::unset_process("REZ_SERVE_WHEN_BLOCKED");
}

TEST(StorageBootFolder, TheChoiceIsCheckedThenRememberedForTheNextStart) {
  testing::TempDir data, plain, v2only;
  rez::env::set_process("REZ_DATA_DIR", data.path().c_str());
  testing::write_file(plain / "loose.txt", "x");
  project(v2only / "a", {"rez.json"});
  project(v2only / "b", {"rez.json"});
  const std::string P = plain.path().string(), V = v2only.path().string();
  struct Case {
    std::string text;
    std::string error;
  } refusals[] = {
      {"  rel", "'  rel' is not an absolute path"},
      {"", "'' is not an absolute path"},
      {P + "/missing", P + "/missing is not a folder"},
      {P + "/loose.txt", P + "/loose.txt is not a folder"},
      {P, P + " holds no project (a project is a folder with a project.json or a rez.json in it)"},
  };
  for (const auto& c : refusals) {
    auto a = choose_folder(c.text);
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error().message, c.error);
  }
  EXPECT_FALSE(fs::exists(root_file_path())) << "a refusal writes nothing";
  EXPECT_FALSE(remembered_root());

  auto a = choose_folder("  " + V + "\t");
  ASSERT_TRUE(a) << a.error().message;
  const std::string file = (data / "projects-root").string();
  EXPECT_EQ(json::to_json(*a), R"({"ok":true,"root":")" + V +
                                   R"(","projects":2,"v2Projects":2,"restartRequired":true,"note":"REZ will use )" +
                                   V + " from the next start. To go back, delete " + file + R"(."})");
  EXPECT_EQ(testing::read_file(file), V + "\n");
  EXPECT_EQ(remembered_root(), v2only.path());

  // What the next start takes: an absolute existing folder only.
  for (std::string text : {std::string("relative/path\n"), P + "/missing", std::string("")}) {
    testing::write_file(file, text);
    EXPECT_FALSE(remembered_root()) << text;
  }
  testing::write_file(file, "\n  " + P + "  \n");
  EXPECT_EQ(remembered_root(), plain.path());
  rez::env::unset_process("REZ_DATA_DIR");
}

}  // namespace
}  // namespace rez::storage_boot

#include "service/bus/bus.hpp"
#include "storedb/db/pg_cluster.hpp"

namespace rez::storage_boot {
namespace {

std::vector<bus::ChangeNotice> notices_since(std::uint64_t cursor) {
  auto since = bus::events_since(cursor, 100);
  auto* list = std::get_if<std::vector<bus::ChangeNotice>>(&since);
  return list ? *list : std::vector<bus::ChangeNotice>{};
}

TEST(StorageBootStart, TheStartedDatabaseIsFoundByTheChecksThatFollowAndTheProjectListIsAnnounced) {
  testing::PgCluster pg;
  pg.stop();
  testing::TempDir empty;
  rez::env::set_process("DATABASE_URL", pg.url().c_str());

  // Still down: a recheck answers the report and announces nothing.
  const std::uint64_t before = bus::head();
  EXPECT_EQ(recheck(empty.path()).situation, StoreSituation::DatabaseDownEmpty);
  EXPECT_TRUE(notices_since(before).empty());

  // Without a container module there is nothing to start.
  auto none = start_stored_database(empty.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "this build cannot start a Postgres container: start the database yourself, then retry");

  // A starter's refusal is the route's sentence, unchanged.
  set_database_starter([](const std::string&) -> Result<std::string> { return fail("no container publishes 5432"); });
  EXPECT_EQ(start_stored_database(empty.path()).error().message, "no container publishes 5432");

  std::string asked;
  set_database_starter([&](const std::string& url) -> Result<std::string> {
    asked = url;
    pg.start();
    return std::string("rez-postgres");
  });
  auto a = start_stored_database(empty.path());
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(asked, pg.url());
  EXPECT_EQ(a->started, "rez-postgres");
  EXPECT_EQ(a->report.situation, StoreSituation::Database);
  EXPECT_FALSE(blocked());
  auto seen = notices_since(before);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].entity, "projects");
  EXPECT_EQ(seen[0].source, "storage");
  EXPECT_FALSE(seen[0].project);
  EXPECT_TRUE(json::to_json(*a).starts_with(R"({"started":"rez-postgres","report":{"situation":"database",)"));

  // Without a stored URL nothing is started.
  rez::env::unset_process("DATABASE_URL");
  asked.clear();
  EXPECT_EQ(start_stored_database(empty.path()).error().message, "no database is stored");
  EXPECT_TRUE(asked.empty());
  set_database_starter(nullptr);
}

}  // namespace
}  // namespace rez::storage_boot
