/*
 * Exercises the machine database through its free functions, with each test opening a store in its
 * own temporary directory. The tests go through must_open, write with the typed calls, then read
 * back through those calls or through scalar_machine where only raw SQL can show the stored rows.
 * Between them they cover creating and reopening the file, recovering from an unreadable or newer
 * one, the per-project rows, and the outbox with its deliveries. Steps inside a test build on one
 * another, so their order and the literal times, ids and counts matter.
 */
#include "store/machine/machine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"

using namespace rez::store;
using namespace rez::store::store_db;
namespace fs = std::filesystem;

namespace {
// Failure is recorded with EXPECT, which doesn't stop the calling test. The null return lets
// callers follow up with ASSERT_TRUE before they dereference the handle.
DbPtr must_open(const fs::path& p) {
  auto db = machine::open(p);
  EXPECT_TRUE(db) << (db ? "" : error_display(db.error()));
  return db ? *db : nullptr;
}
std::int64_t scalar_machine(StoreDb& db, const std::string& sql) {
  auto r = read(db, [&](Conn& c) -> DbResult<std::int64_t> {
    auto s = c.prepare(sql);
    if (!s) return db_fail(s.error());
    auto row = s->step();
    if (!row) return db_fail(row.error());
    return s->int64(0);
  });
  EXPECT_TRUE(r) << (r ? "" : error_display(r.error()));
  return r ? *r : -1;
}
}  // namespace

TEST(MachineDb, CreatesSchemaAndKeepsIdentityAcrossOpenings) {
  rez::testing::TempDir t;
  auto db = must_open(t / "deep/down/.rez/rez.sqlite");
  ASSERT_TRUE(db);
  // The name filter leaves out SQLite's own objects, such as the automatic indexes behind primary
  // keys, so the two totals count only what the schema declares. Adding a table or an index means
  // changing these numbers.
  EXPECT_EQ(scalar_machine(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"), 17);
  EXPECT_EQ(scalar_machine(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"), 8);
  EXPECT_EQ(scalar_machine(*db, "PRAGMA user_version"), 1);
  auto id = machine::device_id(*db);
  ASSERT_TRUE(id);
  EXPECT_TRUE(rez::testing::matches(*id, "[0-9a-f]{8}"));
  // This row is the marker for persistence: list_trust must still find exactly one after the file
  // is opened again.
  ASSERT_TRUE(put_trust(*db, "peer1", "ed25519:xx", "member"));
  // Gives up this handle first, so that the next open has to take the identity from the file.
  db.reset();

  db = must_open(t / "deep/down/.rez/rez.sqlite");
  EXPECT_EQ(*machine::device_id(*db), *id);
  EXPECT_EQ(list_trust(*db)->size(), 1u);
  // The result tells whether the device id changed: passing the current id gives false, a
  // different one gives true. After the second call the stored public key is the one passed with
  // the new id.
  EXPECT_EQ(*machine::set_device_identity(*db, *id, "k"), false);
  EXPECT_EQ(*machine::set_device_identity(*db, "0badc0de", "k2"), true);
  EXPECT_EQ(**get_setting(*db, "device_public"), "k2");
}

TEST(MachineDb, FileThatIsNotADatabaseIsMovedAsideAndReplaced) {
  rez::testing::TempDir t;
  fs::path p = t / ".rez/rez.sqlite";
  std::string junk(4096, '\0');
  // Fills the page with a repeatable pattern starting 13, 151, which can't match the text header
  // of an SQLite file. Being repeatable, it can be compared byte for byte once the file has been
  // moved.
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919 + 13) % 251);
  rez::testing::write_file(p, junk);
  // Stale companion files lie next to the junk, so opening must also cope with a write-ahead log
  // and shared memory file that don't belong to the new database.
  rez::testing::write_file(t / ".rez/rez.sqlite-wal", "w");
  rez::testing::write_file(t / ".rez/rez.sqlite-shm", "s");
  auto db = must_open(p);
  ASSERT_TRUE(db);
  EXPECT_EQ(scalar_machine(*db, "PRAGMA user_version"), 1);
  int moved = 0;
  for (auto& e : fs::directory_iterator(t / ".rez")) {
    auto name = e.path().filename().string();
    // The moved file keeps its name and gains a suffix of thirteen digits. Its content must be the
    // original junk, so nothing is lost by the replacement.
    if (rez::testing::matches(name, R"(rez\.sqlite\.unreadable-\d{13})")) {
      ++moved;
      EXPECT_EQ(rez::testing::read_file(e.path()), junk);
    }
  }
  EXPECT_EQ(moved, 1);
  // A replacement starts with an empty settings table, which also shows that opening alone stores
  // no setting.
  EXPECT_EQ(scalar_machine(*db, "SELECT count(*) FROM settings"), 0);
}

TEST(MachineDb, NewerVersionLosesOnlyTheFourReplacedTables) {
  rez::testing::TempDir t;
  fs::path p = t / "rez.sqlite";
  {
    // The inner scope ends the raw writer before the store is opened. It leaves version 3, above
    // the expected 1, with a projects table of the wrong shape and a settings row that has to
    // survive.
    auto w = open_writer(p);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->exec(
        "CREATE TABLE projects (odd TEXT); INSERT INTO projects VALUES ('x');"
        "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID; INSERT INTO settings VALUES ('a','b');"
        "PRAGMA user_version = 3;"));
  }
  auto db = must_open(p);
  ASSERT_TRUE(db);
  EXPECT_EQ(scalar_machine(*db, "PRAGMA user_version"), 1);
  EXPECT_EQ(scalar_machine(*db, "SELECT count(*) FROM projects"), 0);
  // Zero rows alone could mean the old table was merely emptied. Finding the archived column
  // proves it was rebuilt with the current schema.
  EXPECT_EQ(scalar_machine(*db, "SELECT count(*) FROM pragma_table_info('projects') WHERE name = 'archived'"), 1);
  EXPECT_EQ(**get_setting(*db, "a"), "b");
}

TEST(MachineDb, ProjectFactsAndQuestionsMirror) {
  rez::testing::TempDir t;
  auto db = must_open(t / "rez.sqlite");
  ASSERT_TRUE(db);
  // Revisions start at 1 per project and continue from whatever set_rev stored, so 10 is followed
  // by 11. A project never written reads as nullopt, not as 0.
  EXPECT_EQ(*next_rev(*db, "p"), 1);
  EXPECT_EQ(*next_rev(*db, "p"), 2);
  ASSERT_TRUE(set_rev(*db, "p", 10));
  EXPECT_EQ(*next_rev(*db, "p"), 11);
  EXPECT_EQ(*get_rev(*db, "q"), std::nullopt);

  ASSERT_TRUE(set_repo_path(*db, "p", std::string("/src/p")));
  EXPECT_EQ(**get_repo_path(*db, "p"), "/src/p");
  ASSERT_TRUE(set_repo_path(*db, "p", std::nullopt));
  EXPECT_EQ(*get_repo_path(*db, "p"), std::nullopt);

  ASSERT_TRUE(upsert_sync_state(*db, "p", std::string("A"), "ok", std::nullopt, std::string("T")));
  // A missing target or sync time keeps the earlier value, so "A" and "T" survive the failed
  // attempt. A missing error behaves differently: the third call clears "boom".
  ASSERT_TRUE(upsert_sync_state(*db, "p", std::nullopt, "failed", std::string("boom"), std::nullopt));
  auto s = **get_sync_state(*db, "p");
  EXPECT_EQ(s.target, "A");
  EXPECT_EQ(s.last_sync_at, "T");
  EXPECT_EQ(s.error, "boom");
  ASSERT_TRUE(upsert_sync_state(*db, "p", std::nullopt, "ok", std::nullopt, std::nullopt));
  EXPECT_EQ((**get_sync_state(*db, "p")).error, std::nullopt);
  // Three upserts without a branch argument have to land in one row, filed under main.
  EXPECT_EQ(scalar_machine(*db, "SELECT count(*) FROM sync_state WHERE branch = 'main'"), 1);

  // The five rows hold four distinct ids, with q1 repeated and q4 lacking a status. Replacing must
  // accept the duplicate, and the open count expected is 2.
  std::vector<QuestionMirrorRow> rows = {{"q1", "open", {}, {}, {}},
                                         {"q2", "deferred", {}, {}, {}},
                                         {"q3", "closed", {}, {}, {}},
                                         {"q4", std::nullopt, {}, {}, {}},
                                         {"q1", "open", std::string("again"), {}, {}}};
  ASSERT_TRUE(replace_questions(*db, "p", rows));
  EXPECT_EQ(*open_question_count(*db, "p"), 2);
  EXPECT_EQ(*machine::questions_indexed(*db, "p"), true);
  EXPECT_EQ(*machine::questions_indexed(*db, "r"), false);
  // An empty replacement still marks the project as indexed. That separates "mirrored, no
  // questions" from "never mirrored", although r stays out of question_projects either way.
  ASSERT_TRUE(replace_questions(*db, "r", {}));
  EXPECT_EQ(*machine::questions_indexed(*db, "r"), true);
  EXPECT_EQ(*open_question_count(*db, "r"), 0);
  EXPECT_EQ(*question_projects(*db), (std::vector<std::string>{"p"}));
}

TEST(MachineDb, OutboxQueuesOnceClaimsExclusivelyAndPrunesFinishedRows) {
  rez::testing::TempDir t;
  auto db = must_open(t / "rez.sqlite");
  ASSERT_TRUE(db);
  const std::string ev = R"({"event":{"id":"e1"}})";
  // A duplicate is the same rule with the same event id, so r2 may queue the event that r1 already
  // holds. Four rows are queued after these calls.
  EXPECT_EQ(*enqueue_outbox(*db, "r1", ev, 100), true);
  EXPECT_EQ(*enqueue_outbox(*db, "r1", ev, 100), false);
  EXPECT_EQ(*enqueue_outbox(*db, "r2", ev, 100), true);
  EXPECT_EQ(*enqueue_outbox(*db, "r1", "{}", 100), true);
  EXPECT_EQ(*enqueue_outbox(*db, "r1", "{}", 100), true);  // no event id: never a duplicate

  // The due time is inclusive: a row due at 100 is absent at 99 and present at 100. The last
  // argument limits the number of rows.
  EXPECT_TRUE(due_outbox(*db, 99, 10)->empty());
  auto due = *due_outbox(*db, 100, 1);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, 1);
  // Claiming at 100 pushes the row's due time to 500, so a second claim at 100 finds nothing to
  // take and returns false.
  EXPECT_EQ(*claim_outbox(*db, 1, 100, 500), true);
  EXPECT_EQ(*claim_outbox(*db, 1, 100, 500), false);
  auto rest = *due_outbox(*db, 100, 10);
  ASSERT_EQ(rest.size(), 3u);  // the claimed row is hidden until 500
  EXPECT_NE(rest.front().id, 1);
  // Row 1 comes first again at 500 although the other rows have been due since 100, so the listing
  // isn't ordered by due time. Its attempts value of 1 comes from the single successful claim.
  EXPECT_EQ((*due_outbox(*db, 500, 10)).front().attempts, 1);

  ASSERT_TRUE(set_outbox_state(*db, 1, "delivered", 50));
  EXPECT_EQ(*enqueue_outbox(*db, "r1", ev, 100), false);  // finished but not pruned
  // Failed is a final state like delivered, so with all four rows finished there is no next due
  // time.
  for (const auto& row : rest) ASSERT_TRUE(set_outbox_state(*db, row.id, "failed", 50));
  EXPECT_EQ(*next_outbox_due(*db), std::nullopt);

  auto d1 = insert_delivery(*db, 1, "e1", "r1", "2026-01-01T00:00:00Z", "delivered", 200, std::nullopt, 12);
  ASSERT_TRUE(d1);
  // Run while only the first delivery exists, so the UPDATE needs no WHERE clause. It sets up the
  // null event id that list_deliveries must return as an empty string.
  ASSERT_TRUE(write(*db, [](Conn& c) { return c.exec("UPDATE change_deliveries SET event_id = NULL"); }));
  auto d2 = insert_delivery(*db, std::nullopt, "e2", "r2", "2026-02-01T00:00:00Z", "failed", std::nullopt,
                            std::string("refused"), 3);
  ASSERT_TRUE(d2);
  EXPECT_GT(*d2, *d1);
  auto all = *list_deliveries(*db, std::nullopt, 10);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].rule_id, "r2");
  EXPECT_EQ(all[1].event_id, "");
  EXPECT_EQ((**last_delivery(*db, "r2")).first, "failed");

  ASSERT_TRUE(enqueue_outbox(*db, "r3", R"({"event":{"id":"old"}})", 1));  // queued and old
  // Two cutoffs apply: the date drops the January delivery and keeps the February one, and 1000
  // drops the four outbox rows finished at 50. The r3 row is older still, but it is queued and
  // therefore stays.
  ASSERT_TRUE(prune_change_log(*db, "2026-01-15", 1000));
  EXPECT_EQ(list_deliveries(*db, std::nullopt, 10)->size(), 1u);
  EXPECT_EQ(scalar_machine(*db, "SELECT count(*) FROM change_outbox"), 1);
  EXPECT_EQ(*next_outbox_due(*db), 1);

  ASSERT_TRUE(put_change_rule(*db, "rule", "a"));
  ASSERT_TRUE(put_change_rule(*db, "rule", "b"));
  EXPECT_EQ(**get_change_rule(*db, "rule"), "b");
  EXPECT_EQ(*delete_change_rule(*db, "rule"), true);
  EXPECT_EQ(*delete_change_rule(*db, "rule"), false);
}

// The whole-table reads answer what the tables hold now, each time they
// run: a statement kept between listings starts over on every read.
TEST(MachineDb, WholeMapsFollowEveryWrite) {
  rez::testing::TempDir t;
  auto db = must_open(t / "rez.sqlite");
  ASSERT_TRUE(db);
  using Map = std::map<std::string, std::string>;
  // One write together with the full contents both maps must have after it. Expectations
  // accumulate, so a step can't be moved or removed without adjusting those that follow.
  struct Step {
    const char* what;
    std::function<DbStatus()> write;
    Map repos, links;
  };
  // The lambdas only run in the loop below, in list order. Steps that return an empty DbStatus
  // write nothing and check that reading again gives the same answer.
  const std::vector<Step> steps = {
      {"empty", [] { return DbStatus{}; }, {}, {}},
      {"a repo", [&] { return set_repo_path(*db, "p", std::string("/src/p")); }, {{"p", "/src/p"}}, {}},
      {"read again", [] { return DbStatus{}; }, {{"p", "/src/p"}}, {}},
      {"a second repo", [&] { return set_repo_path(*db, "q", std::string("/src/q")); },
       {{"p", "/src/p"}, {"q", "/src/q"}}, {}},
      {"a link", [&] { return set_zevireru_link(*db, "q", std::string("z1")); },
       {{"p", "/src/p"}, {"q", "/src/q"}}, {{"q", "z1"}}},
      {"a repo moved", [&] { return set_repo_path(*db, "p", std::string("/elsewhere")); },
       {{"p", "/elsewhere"}, {"q", "/src/q"}}, {{"q", "z1"}}},
      {"a repo cleared", [&] { return set_repo_path(*db, "p", std::nullopt); }, {{"q", "/src/q"}}, {{"q", "z1"}}},
      {"a project forgotten", [&] { return forget_project_rows(*db, "q"); }, {}, {}},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(s.write()) << s.what;
    // The second pass repeats both reads with no write in between, which would expose a kept
    // statement that resumes where the last listing ended.
    for (int twice = 0; twice < 2; ++twice) {
      auto repos = all_repo_paths(*db);
      auto links = all_zevireru_links(*db);
      ASSERT_TRUE(repos && links) << s.what;
      EXPECT_EQ(*repos, s.repos) << s.what;
      EXPECT_EQ(*links, s.links) << s.what;
    }
  }
}
