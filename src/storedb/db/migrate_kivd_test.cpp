// The real kivd copying its projects folder into a real Postgres 15
// cluster over POST /api/db/migrate: refused without a database; with one,
// a first-layout folder lands as rows that psql reads back, a second run
// counts the same, and not a byte under the projects root changes.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <string>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "storedb/db/pg_cluster.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;
using rez::testing::write_file;

namespace {

// Every path under the folder with its kind, mode and size, then the
// SHA-256 of every file. The machine's own database under .rez is left out:
// the service's loops write it on their own (the automations' heartbeat, for
// one), migration or not.
std::string tree_hash(const fs::path& dir) {
  const std::string skip = "! -path './.rez/rez.sqlite*' ";
  auto r = rez::testing::run_shell("(cd '" + dir.string() + "' && { find . " + skip +
                                   "-printf '%p %y %m %s\\n' | LC_ALL=C sort; "
                                   "find . -type f " + skip +
                                   "-print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum; } | sha256sum)");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.size(), 68u) << r.out;  // a digest of something, never of nothing
  EXPECT_NE(r.out.rfind("e3b0c442", 0), 0u) << "the digest of no input";
  return r.out;
}

struct Service {
  const kf::Home& home;
  std::unique_ptr<kf::Child> child;
  std::uint16_t port = 0;
  // data: the data folder, the home's unless given (a second start of the
  // same home takes a fresh one, so the first's announcement is not read).
  void start(std::map<std::string, std::string> env, fs::path data = {}) {
    if (data.empty()) data = home.data();
    fs::create_directories(home.root());
    env["MACHINE_TOKEN"] = kf::kToken;
    child = std::make_unique<kf::Child>(
        home, std::vector<std::string>{"--data-dir", data.string(), "--port", "0", "--root", home.root().string()},
        env);
    auto info = kf::wait_info(data);
    ASSERT_TRUE(info) << child->err();
    port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port)) << child->err();
  }
};

TEST(KivdDbMigrate, WithoutADatabaseTheCopyIsRefused) {
  kf::Home home;
  Service s{home};
  ASSERT_NO_FATAL_FAILURE(s.start({}));
  auto a = kf::call_as(s.port, kf::kToken, "POST", "/api/db/migrate");
  EXPECT_EQ(a.status, 400u) << a.body;
  EXPECT_EQ(a.body, R"({"error":"connect a database before migrating into it"})");
}

TEST(KivdDbMigrate, AFirstLayoutFolderLandsInTheDatabaseAndStaysOnDisk) {
  rez::testing::PgCluster pg;
  kf::Home home;
  Service s{home};
  const fs::path x1 = s.home.root() / "x1";
  write_file(x1 / "project.json", R"({"meta":{"id":"one","title":"One"}})");
  write_file(x1 / "state.json", R"({"currentStep":1})");
  write_file(x1 / "notes.md", "# Notes\n");
  fs::create_directories(x1 / "build");
  write_file(x1 / "changelog.jsonl", "{\"a\":1}\n\n{bad\n{\"b\":2}\n");
  ASSERT_NO_FATAL_FAILURE(s.start({{"DATABASE_URL", pg.url()}}));
  auto boot = kf::call_as(s.port, kf::kToken, "POST", "/api/db/bootstrap");
  ASSERT_EQ(boot.status, 200u) << boot.body;
  const std::string before = tree_hash(s.home.root());

  auto first = kf::call_as(s.port, kf::kToken, "POST", "/api/db/migrate");
  ASSERT_EQ(first.status, 200u) << first.body;
  const json::Value report = first.json();
  std::string keys;
  for (const auto& [k, v] : report.as_object()) keys += k + " ";
  EXPECT_EQ(
      keys,
      "projects states recipes artifacts assets memories changelogEntries workspace session tables skipped failed ");
  EXPECT_EQ(kf::num(report, "projects"), 1);
  EXPECT_EQ(kf::num(report, "states"), 1);
  EXPECT_EQ(kf::num(report, "artifacts"), 1);
  EXPECT_EQ(kf::num(report, "changelogEntries"), 2);
  EXPECT_EQ(json::write(kf::member(report, "skipped")),
            R"(["one/changelog.jsonl line 1: not JSON","one/build/ stays on disk — the toolchain needs real files"])");
  EXPECT_EQ(json::write(kf::member(report, "failed")), "[]");
  EXPECT_EQ(pg.sql("select id from rez.projects;"), "one");
  EXPECT_EQ(pg.sql("select seq from rez.changelog where project_id = 'one' order by seq;"), "0\n2");
  EXPECT_EQ(pg.sql("select path from rez.artifacts;"), "notes.md");

  auto second = kf::call_as(s.port, kf::kToken, "POST", "/api/db/migrate");
  ASSERT_EQ(second.status, 200u) << second.body;
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(tree_hash(s.home.root()), before);
}

TEST(KivdDbMigrate, AProjectTheServiceMadeInFilesIsWholeInTheDatabase) {
  rez::testing::PgCluster pg;
  kf::Home home;
  std::string before;
  {
    // Made by the service while its projects live as files: a folder store.
    Service files{home};
    ASSERT_NO_FATAL_FAILURE(files.start({}));
    auto made =
        kf::call_as(files.port, kf::kToken, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})");
    ASSERT_EQ(made.status, 200u) << made.body;
    auto read = kf::call_as(files.port, kf::kToken, "GET", "/api/projects/p1");
    ASSERT_EQ(read.status, 200u) << read.body;
    before = json::write(kf::member(read.json(), "meta"));
  }
  ASSERT_TRUE(fs::exists(home.root() / "p1" / "rez.json"));
  Service db{home};
  ASSERT_NO_FATAL_FAILURE(db.start({{"DATABASE_URL", pg.url()}}, home.dir / "data-db"));
  ASSERT_EQ(kf::call_as(db.port, kf::kToken, "POST", "/api/db/bootstrap").status, 200u);
  auto copied = kf::call_as(db.port, kf::kToken, "POST", "/api/db/migrate");
  ASSERT_EQ(copied.status, 200u) << copied.body;
  const json::Value report = copied.json();
  EXPECT_EQ(kf::num(report, "projects"), 1);
  EXPECT_GE(kf::num(report, "changelogEntries"), 1) << copied.body;
  EXPECT_EQ(json::write(kf::member(report, "failed")), "[]");
  EXPECT_EQ(pg.sql("select id from rez.projects;"), "p1");
  auto read = kf::call_as(db.port, kf::kToken, "GET", "/api/projects/p1");
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(json::write(kf::member(read.json(), "meta")), before);
}

// A project's task list travels with it: once copied, the service that
// keeps its projects in the database lists the same tasks.
TEST(KivdDbMigrate, TheTaskListIsCopiedWithItsProject) {
  rez::testing::PgCluster pg;
  kf::Home home;
  const std::string bundle =
      R"({"version":4,"exportedAt":"2026-12-01T00:00:00Z","project":{"meta":{"id":"src","title":"P"}},"files":[],)"
      R"("tasks":{"tasks":[{"id":"t_1","title":"First","status":"todo","createdAt":"2026-12-01T00:00:00Z"},)"
      R"({"id":"t_2","title":"Second","status":"done","createdAt":"2026-12-01T00:00:00Z"}]}})";
  {
    Service files{home};
    ASSERT_NO_FATAL_FAILURE(files.start({}));
    auto in = kf::call_as(files.port, kf::kToken, "POST", "/api/import", R"({"asId":"p1","bundle":)" + bundle + "}");
    ASSERT_EQ(in.status, 200u) << in.body;
  }
  Service db{home};
  ASSERT_NO_FATAL_FAILURE(db.start({{"DATABASE_URL", pg.url()}}, home.dir / "data-db"));
  ASSERT_EQ(kf::call_as(db.port, kf::kToken, "POST", "/api/db/bootstrap").status, 200u);
  auto copied = kf::call_as(db.port, kf::kToken, "POST", "/api/db/migrate");
  ASSERT_EQ(copied.status, 200u) << copied.body;
  EXPECT_EQ(json::write(kf::member(copied.json(), "failed")), "[]") << copied.body;
  auto tasks = kf::call_as(db.port, kf::kToken, "GET", "/api/projects/p1/tasks");
  ASSERT_EQ(tasks.status, 200u) << tasks.body;
  const json::Value tv = tasks.json();
  const json::Value* list = tv.is_object() ? tv.find("tasks") : &tv;
  ASSERT_TRUE(list && list->is_array()) << tasks.body;
  std::vector<std::string> titles;
  for (const auto& row : list->as_array()) titles.push_back(kf::str(row, "text"));
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"First", "Second"})) << tasks.body;
}

}  // namespace
