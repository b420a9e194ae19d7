// The copy of a projects folder into a real Postgres 15 cluster through the
// readers the service installs: first-layout folders read file by file, a
// folder store read as the project model reads it, the refusals, and the
// files left exactly as they were.
#include "upgrade/to_db/readers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "memory/memory/store.hpp"
#include "project/config/workspace.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/load.hpp"
#include "project/collections/writes.hpp"
#include "project/project/assets.hpp"
#include "project/project_state/state_doc.hpp"
#include "project/project_store/artifacts.hpp"
#include "project/project_store/new_record.hpp"
#include "project/project_store/project.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/migrate/copy.hpp"
#include "v2/project_records/records.hpp"
#include "v2/workspace/workspace.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Every entry under the folder with its kind, permissions and bytes: equal
// texts mean nothing under it changed.
std::string tree_of(const fs::path& dir) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // The status is of the entry itself, so a link is recorded as a link and its target's bytes
    // are not read.
    const auto st = it->symlink_status();
    std::string line = fs::relative(it->path(), dir).string() + " " + std::to_string(static_cast<int>(st.type())) +
                       " " + std::to_string(static_cast<unsigned>(st.permissions()));
    if (fs::is_regular_file(st)) line += " " + testing::read_file(it->path());
    lines.push_back(std::move(line));
  }
  // Iteration order is unspecified. Sorting makes two texts of the same tree comparable.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The text of a first-layout project.json whose id and name are both the given id, with the given
// paths listed as artifacts and nothing else set for them.
std::string project_json(const std::string& id, const std::vector<std::string>& artifacts) {
  project::Project p = project::new_record(id, id, std::nullopt);
  for (const auto& a : artifacts) p.artifacts.push_back({a, std::nullopt});
  return project::project_to_pretty(p);
}

// Each test gets its own Postgres cluster and an empty projects root. The readers are installed
// before each test, but connecting is left to the test, since some folders have to be made, and
// some refusals seen, while no database is connected.
class CopyToDb : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "projects";
    fs::create_directories(root_);
    migrate::set_copy_readers(to_db::readers());
  }
  // The connection is shared by the whole process. Dropping it lets the next test begin
  // unconnected, which the refusal test depends on.
  void TearDown() override { db::disconnect(); }
  void connect() {
    ASSERT_TRUE(db::connect(pg_.url()));
    ASSERT_TRUE(db::bootstrap_shared());
  }
  // A refused copy fails the test and yields an empty report, so the caller's checks still have
  // something to look at.
  migrate::MigrationReport copy() {
    auto r = migrate::copy_files_to_db(root_);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : migrate::MigrationReport{};
  }
  testing::PgCluster pg_;
  testing::TempDir tmp_;
  // Built from tmp_, which therefore has to be declared before it. It keeps data that goes under
  // XDG_DATA_HOME inside the temporary folder.
  testing::ScopedEnv data_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
  fs::path root_;
};

TEST_F(CopyToDb, FirstLayoutFoldersAreCopiedRowByRowAndTheFilesStayAsTheyWere) {
  // The project's rows take its meta.id, never its folder's name.
  const fs::path x1 = root_ / "x1";
  // Four listed artifacts, of which only guide.txt can be copied: gone.md is never written,
  // ../escape.md points out of the folder and linked.md is a link.
  write_file(x1 / "project.json", project_json("one", {"guide.txt", "gone.md", "../escape.md", "linked.md"}));
  write_file(x1 / "state.json", R"({"currentStep":"s1"})");
  write_file(x1 / "recipe.json", R"({"r":1})");
  // Not listed in project.json, but copied because it ends in .md. With guide.txt that makes the
  // two artifacts of the report.
  write_file(x1 / "notes.md", "# Notes");
  write_file(x1 / "guide.txt", "listed, so copied");
  write_file(x1 / "other.txt", "neither listed nor .md");
  // The explicit length of 3 keeps the leading zero byte, which would otherwise end the string at
  // once.
  write_file(x1 / "assets" / "logo.png", std::string("\x00\x01\xff", 3));
  write_file(x1 / "assets" / "deeper" / "inner.png", "not entered");
  // Three lines with content, counted from 0 with the blank one left out: a good one at 0, a
  // broken one at 1 that ends in a carriage return, and a good one at 2.
  write_file(x1 / "changelog.jsonl", "{\"a\":1}\n\n{bad\r\n{\"b\":2}\n");
  // Empty, and still reported below as staying on disk, as sketch is.
  fs::create_directories(x1 / "build");
  fs::create_directories(x1 / "sketch");
  write_file(root_ / "escape.md", "outside the project");
  // Links are the folder's word for somewhere else: never followed out.
  fs::create_symlink(root_ / "escape.md", x1 / "assets" / "link.png");
  fs::create_symlink(root_ / "escape.md", x1 / "linked.md");
  // Not projects: a folder of the wrong document, one without any, a
  // hidden one, the memory folder, a plain file.
  write_file(root_ / "x2" / "project.json", R"({"meta":5})");
  fs::create_directories(root_ / "x3");
  write_file(root_ / ".hidden" / "project.json", project_json("hidden", {}));
  write_file(root_ / "readme.txt", "a file");
  memory::Note note;
  note.id = "m1";
  note.title = "A note";
  note.body = "kept";
  write_file(root_ / "memory" / "m1.md", memory::render_note(note));
  write_file(root_ / "workspace.json", "{not json");  // passed over without a word
  write_file(root_ / "session.json", R"({"open":["one"]})");
  const std::string before = tree_of(root_);

  connect();
  const auto r = copy();
  // Looking for the text at position 0 only makes this a check of how the report begins. The
  // skipped and failed lists that follow it are compared on their own below.
  EXPECT_EQ(
      json::write(r.to_json())
          .rfind(R"({"projects":1,"states":1,"recipes":1,"artifacts":2,"assets":1,"memories":1,"changelogEntries":2,)"
                 R"("workspace":false,"session":true,"tables":{},)",
                 0),
      0u)
      << json::write(r.to_json());
  EXPECT_EQ(r.skipped, (std::vector<std::string>{
                           "one/../escape.md: listed but not on disk",
                           "one/gone.md: listed but not on disk",
                           "one/linked.md: listed but not on disk",
                           "one/changelog.jsonl line 1: not JSON",
                           "one/sketch/ stays on disk — the toolchain needs real files",
                           "one/build/ stays on disk — the toolchain needs real files",
                       }));
  // x2 holds JSON that is no project, which is a failure. x3, with no document at all, is passed
  // over without an entry in either list.
  ASSERT_EQ(r.failed.size(), 1u) << json::write(r.to_json());
  EXPECT_EQ(r.failed[0].rfind("x2/project.json: ", 0), 0u) << r.failed[0];

  EXPECT_EQ(pg_.sql("select id, doc->'meta'->>'id' from rez.projects;"), "one|one");
  // The broken line keeps its number, so the second good entry is stored under 2 and not 1.
  EXPECT_EQ(pg_.sql("select seq, entry::text from rez.changelog order by seq;"), "0|{\"a\": 1}\n2|{\"b\": 2}");
  EXPECT_EQ(pg_.sql("select path, body from rez.artifacts order by path;"),
            "guide.txt|listed, so copied\nnotes.md|# Notes");
  // One asset only: the file in the subfolder and the link were both left alone.
  EXPECT_EQ(pg_.sql("select path, encode(bytes, 'hex') from rez.assets;"), "logo.png|0001ff");
  EXPECT_EQ(pg_.sql("select doc->>'currentStep' from rez.project_state where project_id = 'one';"), "s1");
  EXPECT_EQ(pg_.sql("select doc::text from rez.recipes;"), "{\"r\": 1}");
  EXPECT_EQ(pg_.sql("select doc::text from rez.session;"), "{\"open\": [\"one\"]}");
  EXPECT_EQ(pg_.sql("select id, doc->>'body' from rez.memory;"), "m1|kept");

  // Again: the same rows written again, the asset kept and counted.
  pg_.sql("update rez.assets set bytes = '\\xee'; update rez.artifacts set body = 'changed';");
  const auto again = copy();
  // Kept assets are counted like written ones, so both reports read the same.
  EXPECT_EQ(json::write(again.to_json()), json::write(r.to_json()));
  EXPECT_EQ(pg_.sql("select encode(bytes, 'hex') from rez.assets;"), "ee");
  EXPECT_EQ(pg_.sql("select body from rez.artifacts where path = 'notes.md';"), "# Notes");
  // Two copies have run by now, and neither changed an entry, a permission or a byte.
  EXPECT_EQ(tree_of(root_), before);
}

// Goes through the refusals in turn, from no connection to a database that is being moved, and
// checks in between how each form of the workspace document is taken.
TEST_F(CopyToDb, RefusalsAndTheWorkspaceDocument) {
  EXPECT_EQ(migrate::copy_files_to_db(root_).error().message, "connect a database before migrating into it");
  connect();
  {
    // Empty readers stand for a process in which nobody installed them. The real ones go back in
    // before the next copy.
    migrate::set_copy_readers({});
    EXPECT_EQ(migrate::copy_files_to_db(root_).error().message,
              "the project model is not here to read the projects of " + root_.string());
    migrate::set_copy_readers(to_db::readers());
  }
  // An empty root is no error: all counts are zero and both lists are empty.
  EXPECT_EQ(json::write(copy().to_json()),
            R"({"projects":0,"states":0,"recipes":0,"artifacts":0,"assets":0,"memories":0,"changelogEntries":0,)"
            R"("workspace":false,"session":false,"tables":{},"skipped":[],"failed":[]})");
  const fs::path gone = root_ / "gone";
  EXPECT_EQ(migrate::copy_files_to_db(gone).error().message, "read " + gone.string() + ": No such file or directory");

  // Valid JSON of the wrong shape is reported as a failure, unlike the text in the test above that
  // was not JSON and drew no message.
  write_file(root_ / "workspace.json", R"({"spaces":5})");
  auto wrong = copy();
  EXPECT_FALSE(wrong.workspace);
  ASSERT_EQ(wrong.failed.size(), 1u);
  EXPECT_EQ(wrong.failed[0].rfind("workspace.json is not a workspace: ", 0), 0u) << wrong.failed[0];
  // Longer than the fixed opening, so the decoder's own reason is there as well.
  EXPECT_GT(wrong.failed[0].size(), std::string("workspace.json is not a workspace: ").size());

  write_file(root_ / "workspace.json", json::write(json::to_value(config::default_workspace())));
  auto saved = copy();
  EXPECT_TRUE(saved.workspace) << json::write(saved.to_json());
  EXPECT_EQ(pg_.sql("select count(*) from rez.workspace;"), "1");

  // The split form of the workspace is read as the split form.
  fs::remove(root_ / "workspace.json");
  json::Value ws = json::to_value(config::default_workspace());
  ws.as_object().set("version", json::Value(std::int64_t{77}));
  ASSERT_TRUE(v2::write_workspace_split(root_, ws));
  ASSERT_TRUE(fs::exists(root_ / "workspace.local.json"));
  // Clears the row of the earlier copy, so the count of 1 below proves that this copy wrote one.
  pg_.sql("delete from rez.workspace;");
  auto split = copy();
  EXPECT_TRUE(split.workspace) << json::write(split.to_json());
  EXPECT_EQ(pg_.sql("select count(*) from rez.workspace;"), "1");

  // While another thread moves the database every write is refused with
  // the move's own sentence, and the copy goes on to the end.
  write_file(root_ / "session.json", "{}");
  write_file(root_ / "x" / "project.json", project_json("x", {}));
  // raised tells the test that the guard is up, and done keeps the mover, and with it the guard,
  // alive until the copy has returned.
  std::promise<void> raised, done;
  std::thread mover([&] {
    db::MigrationGuard moving;
    raised.set_value();
    done.get_future().wait();
  });
  raised.get_future().wait();
  auto refused = migrate::copy_files_to_db(root_);
  // The mover has to be released before the join, which would otherwise wait forever. The result
  // is asserted only after the join, since leaving the test with a joinable thread would end the
  // process.
  done.set_value();
  mover.join();
  ASSERT_TRUE(refused) << refused.error().message;
  const std::string moving = "the database is being migrated — retry in a moment";
  // The copy itself succeeds as a call. The refused writes show up as failed entries, one for the
  // session and one for the project.
  EXPECT_EQ(refused->projects, 0u);
  EXPECT_NE(std::find(refused->failed.begin(), refused->failed.end(), "session.json: " + moving), refused->failed.end())
      << json::write(refused->to_json());
  EXPECT_NE(std::find(refused->failed.begin(), refused->failed.end(), "project x: " + moving), refused->failed.end())
      << json::write(refused->to_json());
}

// Builds a folder store through the project model, notes what the files answer, copies, and then
// asks the same questions again with the database connected. Equal answers show that the copy
// carried what the model reads.
TEST_F(CopyToDb, AFolderStoreIsCopiedAsTheProjectModelReadsIt) {
  // Made the way the service makes projects today, before any database.
  project::Project two = project::new_record("two", "Two", std::nullopt);
  // A collection with one Markdown field, so that a record with text in it can be created below
  // and followed into rez.records.
  project::CollectionSpec risks;
  risks.id = "risks";
  risks.label = "Risks";
  risks.item = "risk";
  project::FieldSpec notes;
  notes.name = "notes";
  notes.type = project::FieldType::Markdown;
  risks.fields = {notes};
  two.collections.push_back(risks);
  ASSERT_TRUE(project::save(root_, two));
  // This file is what makes read_store_folder take the folder as a store, so the test would prove
  // little without it.
  ASSERT_TRUE(fs::exists(root_ / "two" / "rez.json"));
  for (const char* tool : {"first", "second", "third"})
    ASSERT_TRUE(changelog::append(root_, "two", tool, json::Value(json::Object{{"n", tool}})));
  project_state::ProjectState state;
  state.current_step = 2;
  state.trust_commands = true;  // this machine's part, kept apart in the folder
  ASSERT_TRUE(project_state::save(root_, "two", state));
  ASSERT_TRUE(project::write_artifact(root_, "two", "guide.md", "# Guide"));
  // Four bytes, 89 50 4e 47, which come back as hex from the assets table at the end.
  auto asset = project::write_asset(root_, "two", std::string("\x89PNG", 4), "png");
  ASSERT_TRUE(asset) << asset.error().message;
  auto risk = collections::create(root_, "two", "risks",
                                  *json::parse(R"({"title":"Leak","fields":{"notes":"watch it"}})")->get_object());
  ASSERT_TRUE(risk) << risk.error().diagnostic();
  // "tasks" is not among the carried names, so the folder must show up in the report as staying on
  // disk.
  write_file(root_ / "two" / "tasks" / "t1.md", "# a task the database copy does not carry");
  // Taken before the connection is made, so this and the log below are the files' own answers, to
  // be compared with the database's.
  auto as_files = project::get(root_, "two");
  ASSERT_TRUE(as_files) << as_files.error().message;
  auto log = changelog::read_all(root_, "two");
  ASSERT_TRUE(log);
  const std::string before = tree_of(root_);

  connect();
  const auto r = copy();
  EXPECT_EQ(r.projects, 1u);
  EXPECT_EQ(r.states, 1u);
  EXPECT_EQ(r.artifacts, 1u);
  EXPECT_EQ(r.assets, 1u);
  // Compared with what the files held and not with a fixed number. The next line only makes sure
  // the three appended entries are among them.
  EXPECT_EQ(r.changelog_entries, log->size());
  EXPECT_GE(log->size(), 3u);
  // The one collection, "risks", makes one row of rez.records, whatever number of records it
  // holds.
  EXPECT_EQ(r.tables, (std::map<std::string, std::uint64_t>{{"records", 1}}));
  EXPECT_TRUE(r.failed.empty()) << json::write(r.to_json());
  EXPECT_NE(std::find(r.skipped.begin(), r.skipped.end(),
                      "two/tasks/ stays on disk — the project store keeps it in the folder, not in the database"),
            r.skipped.end())
      << json::write(r.to_json());

  // The database now answers what the files answered.
  auto from_db = project::get(root_, "two");
  ASSERT_TRUE(from_db) << from_db.error().message;
  EXPECT_EQ(json::write(project::project_to_value(*from_db)), json::write(project::project_to_value(*as_files)));
  const auto loaded = project_state::load(root_, "two");
  EXPECT_EQ(loaded.current_step, 2u);
  // Kept apart from state.json in the folder, this member arrives only because the copy reads the
  // state together with this machine's part.
  EXPECT_TRUE(loaded.trust_commands);
  auto db_log = changelog::read_all(root_, "two");
  ASSERT_TRUE(db_log);
  ASSERT_EQ(db_log->size(), log->size());
  // The newest entry is the same on both sides, so the order was kept as well as the number.
  EXPECT_EQ(json::write(*db_log->back().find("tool")), json::write(*log->back().find("tool")));
  auto records = collections::load_records(root_, "two", "risks");
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->doc.records.size(), 1u);
  EXPECT_EQ(json::write(*records->doc.records[0].find("title")), "\"Leak\"");
  EXPECT_EQ(pg_.sql("select collection from rez.records;"), "risks");
  EXPECT_EQ(pg_.sql("select path, body from rez.artifacts;"), "guide.md|# Guide");
  // write_asset chose the name, so the expected row is put together from what it returned.
  EXPECT_EQ(pg_.sql("select path, encode(bytes, 'hex') from rez.assets;"), *asset + "|89504e47");
  // Reading through the project model, and connecting, left the folder store as it was.
  EXPECT_EQ(tree_of(root_), before);
}

}  // namespace
}  // namespace rez
