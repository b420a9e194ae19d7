// The move out of the database against a real Postgres 15 cluster and real
// project folders: rows turned into typed content, the run's copies, markers
// and backups, the verification, the copy made again when its files no longer
// hold, a redo that fails and puts back what it replaced, and the root of the
// workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "store/handle/handle.hpp"
#include "store/machine/machine.hpp"
#include "upgrade/from_pg/content.hpp"
#include "upgrade/from_pg/marker.hpp"
#include "upgrade/from_pg/move.hpp"
#include "v2/workspace/workspace.hpp"

namespace db = rez::db;
namespace json = rez::json;
namespace from_pg = rez::from_pg;
namespace fs = std::filesystem;
using rez::testing::PgCluster;
using rez::testing::read_file;
using rez::testing::write_file;

namespace {

// A text that does not parse fails the test but gives a null value, so the caller goes on. Used
// where JSON should be compared by value and not by its layout.
json::Value J_move(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A database with project p9 (two tasks, a dependency, a record collection,
// a changelog entry, an artifact and an asset) and a workspace root.
class FromPgMove : public ::testing::Test {
 protected:
  // The connection is shared state of the db functions and not passed to the move, which is why it
  // is opened here and closed in TearDown.
  void SetUp() override {
    ASSERT_TRUE(db::connect(pg.url()));
    ASSERT_TRUE(db::bootstrap_shared());
    // The member legacy on task_001 is there on purpose: the verification counts it as one
    // explained difference. The first test relies on that number.
    pg.sql(R"(insert into rez.projects (id, doc) values ('p9', '{"meta":{"id":"p9","title":"P9","domain":"coding"}}');
insert into rez.tasks_v2 (project_id, doc) values ('p9', '{"tasks":[
  {"id":"task_001","title":"One","status":"todo","createdAt":"2026-01-05T10:00:00Z","updatedAt":"2026-01-05T10:00:00Z","legacy":"old"},
  {"id":"task_002","title":"Two","status":"done","createdAt":"2026-01-05T11:00:00Z","updatedAt":"2026-01-05T11:00:00Z"}],
  "next":3}');
insert into rez.outline_edges (project_id, doc) values ('p9', '{"edges":[{"id":"edge_1","from":"task_002","to":"task_001","type":"depends_on","createdAt":"2026-01-05T10:00:00Z"}],"next":1,"layout":{}}');
insert into rez.records (project_id, collection, doc) values ('p9', 'notes', '{"next":1,"records":[{"id":"n1","title":"N","fields":{"a":1},"origin":"authored","createdAt":"2026-01-05T10:00:00Z","updatedAt":"2026-01-05T10:00:00Z"}],"tombstones":[]}');
insert into rez.changelog (project_id, seq, entry) values ('p9', 0, '{"ts":"2026-01-05T10:00:00Z","tool":"t","actor":"a","args":{}}');
insert into rez.artifacts (project_id, path, body) values ('p9', 'guide.md', '# Guide');
insert into rez.assets (project_id, path, bytes) values ('p9', 'logo.png', '\x89504e47');
)");
  }
  // Also runs after a test that has already disconnected, so a second disconnect has to be
  // accepted.
  void TearDown() override { db::disconnect(); }

  // Forgets the lines of the run before, so logged speaks of the latest run alone. The plain error
  // text is wrapped in rez::Error, which lets the tests read a message from it.
  rez::Result<from_pg::MoveReport> run(from_pg::MoveOptions o = {}) {
    lines.clear();
    auto r = from_pg::run(dir.path(), o, [&](const std::string& l) { lines.push_back(l); });
    if (!r) return std::unexpected(rez::Error{r.error()});
    return std::move(*r);
  }
  // Looks for a part of a line, as the log lines end in times that differ from run to run.
  bool logged(const std::string& text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  PgCluster pg;
  // The root the move writes into; the seeded project lands in its folder p9.
  rez::testing::TempDir dir;
  // What the latest run logged, in order.
  std::vector<std::string> lines;
};

// Five runs over one root, each building on the state the one before left: plan, first copy,
// nothing to do, an edited file, changed rows. The steps cannot be reordered or split without
// rebuilding that state.
TEST_F(FromPgMove, DryRunThenCopyThenAlreadyThenRefreshed) {
  // The plan writes nothing.
  from_pg::MoveOptions plan;
  plan.dry_run = true;
  auto planned = run(plan);
  ASSERT_TRUE(planned) << planned.error().message;
  ASSERT_EQ(planned->projects.size(), 1u);
  EXPECT_EQ(planned->projects[0].outcome, "would-migrate");
  // The plan counts a would-migrate project under migrated.
  EXPECT_EQ(planned->migrated, 1u);
  // A dry run returns before the verification and skips the root copy, so both optionals stay
  // empty.
  EXPECT_FALSE(planned->verification);
  EXPECT_FALSE(planned->workspace);
  EXPECT_FALSE(fs::exists(dir.path() / "p9"));
  EXPECT_TRUE(logged("1 project(s) in the database; copying into " + dir.path().string() +
                     " (dry run: nothing is written)"));

  // An older folder's file ends in the backup, the copy holds.
  write_file(dir.path() / "p9" / "tasks.json", R"({"tasks":[]})");
  from_pg::MoveOptions first;
  // A fixed stamp makes the backup path below predictable.
  first.stamp = "20260105T100000Z";
  auto copied = run(first);
  ASSERT_TRUE(copied) << copied.error().message;
  const auto& m = copied->projects[0];
  EXPECT_EQ(m.outcome, "migrated") << json::write(m.to_json());
  // Only tasks.json is listed, since it is the one older file that was here to be moved aside.
  EXPECT_EQ(m.moved, std::vector<std::string>{"tasks.json"});
  ASSERT_TRUE(copied->verification);
  EXPECT_TRUE(copied->verification->ok) << json::write(copied->verification->to_json());
  EXPECT_EQ(copied->verification->explained, 1u) << "the task's legacy member is explained, not a loss";
  EXPECT_EQ(*copied->backup, (dir.path() / ".rez/v1-backup/20260105T100000Z").string());
  EXPECT_EQ(read_file(dir.path() / ".rez/v1-backup/20260105T100000Z/p9/tasks.json"), R"({"tasks":[]})");
  EXPECT_FALSE(fs::exists(dir.path() / "p9" / "tasks.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "p9" / "rez.json"));
  EXPECT_EQ(read_file(dir.path() / "p9" / "docs/text/guide.md"), "# Guide");
  // The upgrade marker goes last, so its absence shows that the copy ran to its end.
  EXPECT_FALSE(fs::exists(dir.path() / "p9" / ".local/upgrade.json"));
  auto marker = J_move(read_file(from_pg::marker_file(dir.path() / "p9")));
  std::vector<std::string> keys;
  // Checks the order of the members as well as their names.
  for (const auto& [k, v] : marker.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "stamp", "fingerprint", "at", "verified"}));
  EXPECT_EQ(marker.find("source")->as_string(), "postgres");
  EXPECT_TRUE(marker.find("verified")->as_bool()) << "the run brings the marker in step with the verification";
  EXPECT_EQ(marker.find("fingerprint")->as_string(), *m.fingerprint);
  // The id is padded to 24 characters, 2 for p9 and 22 spaces, and one more space separates it
  // from the outcome.
  std::string line = "p9" + std::string(22, ' ') + " migrated (";
  EXPECT_TRUE(logged(line)) << lines.size();

  // Again: nothing to do.
  auto again = run();
  ASSERT_TRUE(again);
  // The rows have the same fingerprint and the first run left the marker verified; both are needed
  // for this outcome.
  EXPECT_EQ(again->projects[0].outcome, "already-migrated");
  EXPECT_EQ(again->already, 1u);
  EXPECT_TRUE(again->verification->ok);

  // A task file edited by hand: the verification finds it, the run copies the
  // project again in the same run and keeps what it replaced.
  fs::path task = dir.path() / "p9" / "tasks" / "task_001.md";
  ASSERT_TRUE(fs::exists(task));
  std::string text = read_file(task);
  auto at = text.find("One");
  ASSERT_NE(at, std::string::npos);
  // Only the file changes. The fingerprint is taken from the rows, so the first pass still says
  // already-migrated and it is the verification that notices the edit.
  write_file(task, text.replace(at, 3, "Edited"));
  from_pg::MoveOptions third;
  third.stamp = "20260105T120000Z";
  auto redone = run(third);
  ASSERT_TRUE(redone) << redone.error().message;
  EXPECT_EQ(redone->projects[0].outcome, "refreshed") << json::write(redone->to_json());
  // The project was first counted as already migrated and then recounted after the second copy, so
  // it appears once, under migrated.
  EXPECT_EQ(redone->already, 0u);
  EXPECT_EQ(redone->migrated, 1u);
  EXPECT_TRUE(redone->verification->ok);
  EXPECT_TRUE(logged("p9: the copy that was here no longer holds; copying it again"));
  EXPECT_TRUE(logged("verification again: 0 difference(s)"));
  // The title is back as the rows have it, while the edited text is found in the backup below.
  EXPECT_NE(read_file(task).find("One"), std::string::npos);
  fs::path kept = dir.path() / ".rez/v1-backup/20260105T120000Z/p9/before-redo";
  EXPECT_NE(read_file(kept / "tasks/task_001.md").find("Edited"), std::string::npos);
  // These two are added to the kept names by hand in write_project, so they are checked apart from
  // the project's entries.
  EXPECT_TRUE(fs::exists(kept / "rez.json"));
  EXPECT_TRUE(fs::exists(kept / ".local/pg-migration.json"));

  // Rows that changed since the copy: refreshed in the main loop.
  pg.sql("update rez.projects set doc = '{\"meta\":{\"id\":\"p9\",\"title\":\"P9 renamed\",\"domain\":\"coding\"}}';");
  auto changed = run();
  ASSERT_TRUE(changed);
  // The new title changes the fingerprint, so copy_project chooses the redo itself and the second
  // pass is not needed.
  EXPECT_EQ(changed->projects[0].outcome, "refreshed");
  EXPECT_TRUE(changed->verification->ok) << json::write(changed->verification->to_json());
}

TEST_F(FromPgMove, ARedoThatFailsPutsBackWhatItReplaced) {
  auto first = run();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->projects[0].outcome, "migrated");
  const fs::path folder = dir.path() / "p9";
  // The exact bytes of the earlier copy, to be compared after the failed redo.
  const std::string rez_json = read_file(folder / "rez.json");
  const std::string marker = read_file(from_pg::marker_file(folder));
  const std::string task = read_file(folder / "tasks/task_001.md");
  // The rows change, and the redo cannot write the asset (a file stands where
  // the assets folder goes).
  pg.sql("update rez.tasks_v2 set doc = jsonb_set(doc, '{tasks,0,title}', '\"New\"');");
  fs::remove_all(folder / "assets");
  // A plain file where a folder is needed makes write_extras fail after the v2 files have been
  // written, so the undo has a new copy to take away and an old one to put back.
  write_file(folder / "assets", "in the way");
  auto second = run();
  // The run itself succeeds: a project that fails is an outcome in the report.
  ASSERT_TRUE(second) << second.error().message;
  const auto& m = second->projects[0];
  EXPECT_EQ(m.outcome, "failed");
  ASSERT_TRUE(m.reason);
  // Tests the beginning only, because the system's own message follows. The text shows both
  // layers, the step of write_project and then the asset named by write_extras.
  EXPECT_EQ(m.reason->rfind("writing the run state, recipe and assets: write the asset logo.png: ", 0), 0u) << *m.reason;
  EXPECT_EQ(read_file(folder / "rez.json"), rez_json);
  // The redo put the marker back as verified, and the end of the run then set the flag to false
  // because the files no longer match the changed rows. The flag is the last member, so cutting
  // the old text there and adding the new ending gives the whole expected file.
  EXPECT_EQ(read_file(from_pg::marker_file(folder)), marker.substr(0, marker.find("\"verified\"")) + "\"verified\": false\n}\n")
      << "the earlier copy is back, marked as no longer verified";
  // Still the old title, although the redo had already written the new one.
  EXPECT_EQ(read_file(folder / "tasks/task_001.md"), task);
  EXPECT_FALSE(fs::exists(folder / ".local/upgrade.json"));
  EXPECT_FALSE(second->verification->ok);
  // The failure keeps what the copy had learnt of the project.
  EXPECT_EQ(m.rows, first->projects[0].rows);
  EXPECT_EQ(m.counts, first->projects[0].counts);
  EXPECT_TRUE(m.fingerprint);
  EXPECT_NE(m.fingerprint, first->projects[0].fingerprint) << "the rows changed";
}

TEST(FromPgMarkFailed, SetsTheOutcomeAndReplacesAnEarlierReasonOnly) {
  from_pg::ProjectMove m;
  m.project = "p";
  m.outcome = "migrated";
  m.reason = "earlier";
  m.rows = 7;
  m.notes = {"a note"};
  // The move is passed as a copy, so its notes can still be compared below.
  const auto f = from_pg::mark_failed(m, "disk full");
  EXPECT_EQ(f.outcome, "failed");
  EXPECT_EQ(f.reason, "disk full");
  EXPECT_EQ(f.project, "p");
  EXPECT_EQ(f.rows, 7u);
  EXPECT_EQ(f.notes, m.notes);
}

// Changelog rows as the database holds them (inserted out of order, one
// without an actor, one with a blank ts, texts with a byte-order mark, CR LF
// and trailing line feeds, a decomposed accent), read through the snapshot
// and turned into the split layout's records; then moved and verified.
TEST_F(FromPgMove, ChangelogRowsBecomeRecordsNumberedByPosition) {
  // The rows carry the numbers 5, 1 and 3 and are inserted in that order, so neither the insertion
  // order nor the number itself can pass for the position.
  pg.sql(R"(delete from rez.changelog where project_id = 'p9';
insert into rez.changelog (project_id, seq, entry, at) values
  ('p9', 5, '{"ts":"  ","tool":"late","actor":"b","args":{"n":2}}', '2026-01-06 09:30:00+00'),
  ('p9', 1, '{"ts":"2026-01-05T10:00:00Z","tool":"t","args":{"note":"\ufeffline one\r\nline two\n\n","name":"Ame\u0301lie"}}', '2026-01-05 10:00:00+00'),
  ('p9', 3, '{"ts":"2026-01-05T11:00:00Z","tool":"u","actor":"a","extra":true}', '2026-01-05 11:00:00+00');)");
  auto rows = from_pg::read_project("p9");
  ASSERT_TRUE(rows) << rows.error().message;
  std::vector<json::Value> entries;
  // The row's own number is dropped here; changelog_records sees just the order of the entries.
  for (const auto& [seq, e] : rows->changelog) entries.push_back(e);
  const auto records = from_pg::changelog_records(entries, 0);
  ASSERT_EQ(records.size(), 3u);
  // The byte-order mark is gone, CR LF has become a line feed, the trailing line feeds are cut and
  // the missing actor is null. The expected text is in three pieces because a raw string does not
  // read escapes.
  EXPECT_EQ(json::write(records[0]),
            R"({"ts":"2026-01-05T10:00:00Z","tool":"t","actor":null,"args":{"name":"Ame)"
            "\xCC\x81"  // kept decomposed: no NFC step
            R"(lie","note":"line one\nline two"},"id":"00000000"})");
  // Row 3 becomes id 00000001, its place in the order. The missing args turn into null and the
  // unknown member extra is not carried over.
  EXPECT_EQ(json::write(records[1]), R"({"ts":"2026-01-05T11:00:00Z","tool":"u","actor":"a","args":null,"id":"00000001"})");
  // The blank ts is filled from the row's at column, so 09:30:00+00 appears as 09:30:00Z.
  EXPECT_EQ(json::write(records[2]), R"({"ts":"2026-01-06T09:30:00Z","tool":"late","actor":"b","args":{"n":2},"id":"00000002"})");

  // Ids from a start number: eight digits at least, a ninth only when needed.
  const auto later = from_pg::changelog_records({json::Value(json::Array{}), J_move("{}")}, 99999999);
  // An entry that is not an object still gives a record, with null in each member but the id, so
  // the numbers after it do not shift.
  EXPECT_EQ(json::write(later[0]), R"({"ts":null,"tool":null,"actor":null,"args":null,"id":"99999999"})");
  // 99999999 plus one needs nine digits, and the id grows instead of being cut to eight.
  EXPECT_EQ(later[1].find("id")->as_string(), "100000000");
  EXPECT_TRUE(from_pg::changelog_records({}, 0).empty());

  // The moved changelog holds against those rows (the entry without an
  // actor is written with "unknown", and the check expects that).
  auto moved = run();
  ASSERT_TRUE(moved) << moved.error().message;
  ASSERT_EQ(moved->projects[0].outcome, "migrated") << moved->projects[0].reason.value_or("");
  EXPECT_TRUE(moved->verification->ok) << json::write(moved->verification->to_json());
}

TEST_F(FromPgMove, FoldersTheMoveDidNotMakeAndRefusals) {
  // rez.json without either marker is the sign of a folder this move did not write.
  write_file(dir.path() / "p9" / "rez.json", "{}");
  auto r = run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->projects[0].outcome, "skipped");
  EXPECT_EQ(*r->projects[0].reason,
            "a layout v2 folder of this name is already here and this command did not make it; it is left alone (move "
            "it away, or rename the project, and run again)");
  // The bytes are unchanged, so skipping really left the folder's file alone.
  EXPECT_EQ(read_file(dir.path() / "p9" / "rez.json"), "{}");

  from_pg::MoveOptions bad;
  // One digit short: five after the T where the form has six.
  bad.stamp = "20261023T10000Z";
  EXPECT_EQ(run(bad).error().message, "'20261023T10000Z' is not a backup stamp (like 20261023T100000Z)");
  from_pg::MoveOptions other;
  // A filter that matches no project gives an empty report and not an error.
  other.projects = {"nope"};
  auto none = run(other);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->projects.empty());
  db::disconnect();
  // The test for a connection comes first in run, before the stamp is looked at.
  EXPECT_EQ(run().error().message, "no database is connected, so there is nothing to move: REZ is already working on files");
}

TEST_F(FromPgMove, WhatAnInterruptedAttemptLeftIsSetAsideNotDeleted) {
  const fs::path folder = dir.path() / "p9";
  // The marker claims tasks, and there is no rez.json, so the project takes the path of an
  // interrupted attempt and not that of a redo.
  write_file(folder / ".local/upgrade.json", R"({"stamp":"20260105T090000Z","phase":"writing","created":["tasks"]})");
  write_file(folder / "tasks/stray.md", "half written");
  from_pg::MoveOptions o;
  o.stamp = "20260105T100000Z";
  auto r = run(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->projects[0].outcome, "migrated") << json::write(r->to_json());
  // The whole entry named in the marker is moved, so the stray file keeps its place inside tasks.
  EXPECT_EQ(read_file(dir.path() / ".rez/v1-backup/20260105T100000Z/p9/left-by-attempt/tasks/stray.md"), "half written");
  EXPECT_FALSE(fs::exists(folder / "tasks/stray.md"));
  // The old marker was replaced by the one of this run, which was removed once the copy was
  // complete.
  EXPECT_FALSE(fs::exists(folder / ".local/upgrade.json"));
  EXPECT_TRUE(r->verification->ok);
}

TEST_F(FromPgMove, MemoryNotesAreHeldWhereTheyWereWritten) {
  // No workspace document: the notes go where the root's layout says readers
  // look, and the verification reads them there.
  pg.sql(R"(insert into rez.memory (id, doc) values ('m1', '{"id":"m1","title":"M","body":"b"}');)");
  // With no workspace document in the database, copy_root does not move this file away, so it is
  // still there when the folder for the notes is chosen.
  write_file(dir.path() / "workspace.json", R"({"spaces":[]})");
  auto r = run();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->memory_notes, 1u);
  // The path is asked from the function copy_root uses, so the test does not fix a layout of its
  // own.
  const fs::path where = rez::v2::workspace_path(dir.path(), "memory") / "m1.md";
  EXPECT_TRUE(fs::exists(where)) << where;
  EXPECT_TRUE(r->verification->root_problems.empty()) << json::write(r->verification->to_json());
}

TEST_F(FromPgMove, TheRootOfTheWorkspace) {
  // Each row is one case. m2 has a number as title and cannot be read as a note; r1 stays switched
  // on; r2 lacks update; r3 watches a table without a counterpart; r4 has a filter over the old
  // row.
  pg.sql(R"(insert into rez.workspace (doc) values ('{"spaces":[{"id":"s"}],"brand":"b"}');
insert into rez.session (doc) values ('{"open":["p9"]}');
insert into rez.memory (id, doc) values ('m1', '{"id":"m1","title":"M","body":"remember\n"}'), ('m2', '{"id":"m2","title":5}');
insert into rez.change_rules (id, name, schema, table_name, ops, filter, target) values
  ('r1', 'R1', 'rez', 'tasks_v2', '{insert,update}', null, '{}'),
  ('r2', 'R2', 'rez', 'tasks_v2', '{insert,delete}', null, '{}'),
  ('r3', 'R3', 'rez', 'kg_nodes', '{insert}', 'new.x', '{}'),
  ('r4', 'R4', 'rez', 'prd', '{update}', 'new.x = 1', '{}');
)");
  write_file(dir.path() / "workspace.json", R"({"old":true})");
  // Differs from the text of the note m1 in the database, so it has to be kept before it is
  // replaced.
  write_file(dir.path() / "workspace" / "memory" / "m1.md", "hand written\n");
  auto r = run();
  ASSERT_TRUE(r) << r.error().message;
  // The parts stand in the order copy_root works: the backup of the old file, the workspace, the
  // session, then the notes.
  EXPECT_EQ(*r->workspace, "a workspace.json that was here is in the backup, workspace, session, a memory note that was "
                           "here is in the backup, memory notes");
  EXPECT_EQ(r->memory_notes, 1u);
  ASSERT_EQ(r->root_problems.size(), 1u);
  // The reader's detail after title is left open; the id and the member at fault are what matter.
  EXPECT_EQ(r->root_problems[0].rfind("the memory note 'm2' is not readable (title: ", 0), 0u) << r->root_problems[0];
  // Rules that were switched off are copied too, so all four count.
  EXPECT_EQ(r->rules, 4u);
  // One note for each rule switched off and none for r1. r3 also lists only insert and has a
  // filter, but just the first reason found is given.
  EXPECT_EQ(r->notes, (std::vector<std::string>{
                          "the rule 'r2' was copied switched off: it listed only insert, delete (a change of the files "
                          "is one kind of event: it would fire on every change)",
                          "the rule 'r3' was copied switched off: it watched the table 'kg_nodes', which no longer changes",
                          "the rule 'r4' was copied switched off: its filter was written over the old table's row "
                          "(`new`, `old`); a filter reads the event now (project, entity, id, fields, source …): check "
                          "it, then switch it on",
                      }));
  const fs::path backup(*r->backup);
  EXPECT_EQ(read_file(backup / "workspace.json"), R"({"old":true})");
  EXPECT_EQ(read_file(backup / "memory/m1.md"), "hand written\n");
  EXPECT_FALSE(fs::exists(dir.path() / "workspace.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "workspace.local.json"));
  // Compared as values, since the file is written in the pretty form.
  EXPECT_EQ(J_move(read_file(dir.path() / "session.json")), J_move(R"({"open":["p9"]})"));
  auto registry = rez::store::open_cached(dir.path());
  ASSERT_TRUE(registry);
  auto r1 = rez::store::store_db::get_change_rule(*(*registry)->machine_db, "r1");
  // Two tests in one: the lookup worked, and it found a rule.
  ASSERT_TRUE(r1 && *r1);
  auto rule = J_move(**r1);
  // The table name was translated, from tasks_v2 to tasks.
  EXPECT_EQ(rule.find("table")->as_string(), "tasks");
  EXPECT_TRUE(rule.find("enabled")->as_bool());
  // The root holds: the only problem is the note that never read.
  EXPECT_TRUE(r->verification->root_problems.empty()) << json::write(r->verification->to_json());
  EXPECT_FALSE(r->clean()) << "a note that could not be copied keeps the move from switching";
}

}  // namespace
