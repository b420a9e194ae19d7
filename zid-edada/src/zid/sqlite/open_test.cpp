/*
 * Tests of opening a graph database: a fresh file, openers racing each other, a wrong scope or a
 * newer schema, a damaged file, and markers left in the folder. Each test works in its own
 * temporary directory and checks values read by SQL as well as the file names around the database.
 * Where a test opens the same path again, the earlier handle has gone out of scope first, so the
 * second open starts from a file the test no longer holds.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "base/testing/testing.hpp"
#include "zid/sqlite/sqlite.hpp"
#include "base/testing/pattern.hpp"

namespace rez::sqlite {
namespace {

// Reads the first column of the first row as text, so integers such as count(*) are compared with
// strings like "6".
std::string scalar(Conn& c, const std::string& sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << sql;
  auto row = st->step();
  EXPECT_TRUE(row && *row) << sql;
  return st->text(0);
}

// Directory iteration has no fixed order; sorting gives failures a stable listing.
std::vector<std::string> folder(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(GraphOpen, FreshDatabaseIsMigratedAndMarked) {
  rez::testing::TempDir tmp;
  const fs::path db = tmp.path() / "index" / "p1" / "graph.sqlite";
  auto z = open(db, "project");
  ASSERT_TRUE(z) << z.error().message;
  EXPECT_FALSE(z->moved_to());
  Conn& c = z->conn();
  EXPECT_EQ(scalar(c, "SELECT value FROM meta WHERE key = 'schema_version'"), "4");
  EXPECT_EQ(scalar(c, "SELECT value FROM meta WHERE key = 'scope'"), "project");
  EXPECT_TRUE(rez::testing::matches(scalar(c, "SELECT value FROM meta WHERE key = 'created_at'"),
                                    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
  EXPECT_EQ(scalar(c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(c, "PRAGMA user_version"), "4");
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'app_%'"), "6");
  // The connection's lower() is the full Unicode one.
  EXPECT_EQ(scalar(c, "SELECT lower('\xC3\x9C" "ber')"), "\xC3\xBC" "ber");
  // The identifier-aware index: lex is what the FTS table holds.
  ASSERT_TRUE(c.exec("INSERT INTO chunks (id, node_id, ord, text, lex) VALUES ('a#0', 'a:1', 0, 'x', 'user_id user id')"));
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH '\"user_id\"'"), "1");
  ASSERT_TRUE(c.exec("DELETE FROM chunks"));
  // Only chunks was deleted from, so zero hits show that the index entry went with its row.
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH '\"user\"'"), "0");

  const auto names = folder(db.parent_path());
  // Only the prefix is compared, as the name goes on after the identity. One such file exists
  // while the database is open and none after close().
  const std::string marker = "graph.sqlite-open-" + opener_identity() + "-";
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(marker); }), 1);
  z->close();
  for (const auto& n : folder(db.parent_path())) EXPECT_FALSE(n.starts_with("graph.sqlite-open")) << n;
}

// Requests that arrive together for a project with no database yet each
// open it: one migrates it, the others find it migrated, none fails.
TEST(GraphOpen, OpensAtTheSameTimeOfANewDatabaseAllSucceed) {
  // A race may not show in a single run, so it is tried ten times, each on a path that does not
  // exist yet.
  for (int round = 0; round < 10; ++round) {
    rez::testing::TempDir tmp;
    const fs::path db = tmp.path() / "index" / "p1" / "graph.sqlite";
    constexpr int kOpeners = 8;
    std::vector<std::string> errors(kOpeners), versions(kOpeners);
    std::atomic<int> ready{0};
    std::vector<std::thread> openers;
    for (int i = 0; i < kOpeners; ++i)
      openers.emplace_back([&, i] {
        // A spinning barrier: each thread counts itself in and waits for the eighth, so that the
        // calls to open overlap.
        ++ready;
        while (ready.load() < kOpeners) std::this_thread::yield();
        auto z = open(db, "project");
        if (!z) {
          // Each thread writes only its own slot of vectors sized beforehand, and the slots are
          // read after join, so no lock is needed.
          errors[i] = z.error().message;
          return;
        }
        versions[i] = scalar(z->conn(), "PRAGMA user_version");
      });
    for (auto& t : openers) t.join();
    for (int i = 0; i < kOpeners; ++i) {
      EXPECT_EQ(errors[i], "") << "round " << round << ", opener " << i;
      if (errors[i].empty()) {
        EXPECT_EQ(versions[i], "4") << "round " << round << ", opener " << i;
      }
    }
  }
}

TEST(GraphOpen, NewerSchemaAndOtherScopeAreRefused) {
  rez::testing::TempDir tmp;
  const fs::path db = tmp.path() / "graph.sqlite";
  { ASSERT_TRUE(open(db, "project")); }
  {
    auto z = open(db, "machine");
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().message, "this is a project graph database, opened as machine");
  }
  {
    // The read-only open is told no scope, so it has none to refuse.
    auto conn = open_read_only(db);
    ASSERT_TRUE(conn);
  }
  // Raises the stored version from 4 to 5 through plain SQLite, without going through open.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "UPDATE meta SET value = '5' WHERE key = 'schema_version'", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  auto z = open(db, "project");
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().message, "the graph database is at schema 5, newer than this build understands (4): update doz-irodaz");
  // A schema too new for open can still be read, and reading leaves the version at 5.
  auto conn = open_read_only(db);
  ASSERT_TRUE(conn);
  EXPECT_EQ(scalar(**conn, "SELECT value FROM meta WHERE key = 'schema_version'"), "5");
  // Refused opens have to take their markers away too.
  for (const auto& n : folder(tmp.path())) EXPECT_FALSE(n.starts_with("graph.sqlite-open")) << n;
}

TEST(GraphOpen, DamagedFileIsMovedAside) {
  rez::testing::TempDir tmp;
  const fs::path db = tmp.path() / "graph.sqlite";
  { ASSERT_TRUE(open(db, "project")); }
  {
    // "r+b" overwrites in place: the 29 bytes written cover the 16-byte string at the start of
    // every SQLite file, and the rest stays.
    FILE* f = std::fopen(db.c_str(), "r+b");
    ASSERT_TRUE(f);
    std::fputs("not a database at all, really", f);
    std::fclose(f);
  }
  auto z = open(db, "project");
  ASSERT_TRUE(z) << z.error().message;
  ASSERT_TRUE(z->moved_to());
  EXPECT_TRUE(rez::testing::matches(z->moved_to()->filename().string(), R"(graph\.sqlite\.corrupt-\d+)"));
  EXPECT_TRUE(fs::exists(*z->moved_to()));
  // The path now holds a new, migrated database; the damaged one lives on under the name in
  // moved_to().
  EXPECT_EQ(scalar(z->conn(), "SELECT value FROM meta WHERE key = 'schema_version'"), "4");
}

TEST(GraphOpen, LeftMarkersAskForAChecksAndGo) {
  rez::testing::TempDir tmp;
  const fs::path db = tmp.path() / "graph.sqlite";
  { ASSERT_TRUE(open(db, "project")); }
  // A dead opener's marker (not locked) and a damage report.
  rez::testing::write_file(tmp.path() / "graph.sqlite-open-999.abc-0", "");
  ASSERT_FALSE(mark_suspect(db));
  EXPECT_TRUE(is_suspect(db));
  auto z = open(db, "project");
  ASSERT_TRUE(z) << z.error().message;
  // A sound file stays where it is: the report and the dead marker are cleared without replacing
  // the database.
  EXPECT_FALSE(z->moved_to());
  EXPECT_FALSE(is_suspect(db));
  EXPECT_FALSE(fs::exists(tmp.path() / "graph.sqlite-open-999.abc-0"));
  EXPECT_TRUE(is_corruption("step: SQLITE_CORRUPT here"));
  EXPECT_TRUE(is_corruption("file is not a database"));
  // A lock held by another connection is a passing state, so it must not count as damage.
  EXPECT_FALSE(is_corruption("database is locked"));
}

}  // namespace
}  // namespace rez::sqlite
