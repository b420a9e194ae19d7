/*
 * Runs the upgrade on temporary folders and checks the report, the files on disk, the bus notices
 * and the change counters. Projects in layout v1 are written by hand, and interrupted runs are
 * staged by planting markers, stray files and backups. Snapshots of size and modification time
 * before and after a run show whether a folder was touched. The later tests call the helpers
 * behind the upgrade directly: retiring old files, the marker, the machine keys and the
 * fingerprints.
 */
#include "upgrade/upgrade/upgrade.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "service/bus/bus.hpp"
#include "base/testing/testing.hpp"
#include "files/remote_directory/remote_directory.hpp"
#include "storedb/razud/razud.hpp"
#include "upgrade/upgrade/v1_files.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
namespace upgrade = rez::upgrade;
using rez::testing::read_file;
using rez::testing::write_file;

namespace {

// The text must be valid JSON: the result is dereferenced without a check.
json::Value parse_upgrade(std::string_view text) { return *json::parse(text); }

// The migrated list is there to be followed: the upgrade turns it into migrated.json with the key
// blocks.
const char* kTasks_upgrade = R"({"tasks":[
  {"id":"task_001","title":"One","status":"todo","createdAt":"2026-01-05T10:00:00Z"},
  {"id":"task_002","title":"Two","status":"todo","createdAt":"2026-01-05T10:00:00Z"}],"next":3,"migrated":["b1"]})";

// Writes a small project without rez.json, which is what makes it v1. The last changelog line,
// [1], is valid JSON but no object, so an upgrade keeps two lines and notes one. Passing other
// text for tasks breaks just that file.
void make_v1_upgrade(const fs::path& root, const std::string& id, const std::string& tasks = kTasks_upgrade) {
  write_file(root / id / "project.json",
             R"({"meta":{"id":")" + id + R"(","title":")" + id + R"(","domain":"coding"}})");
  write_file(root / id / "tasks.json", tasks);
  write_file(root / id / "changelog.jsonl",
             "{\"seq\":0,\"ts\":\"2026-01-05T10:00:00Z\",\"tool\":\"a\",\"args\":{}}\n"
             "{\"seq\":1,\"ts\":\"2026-01-05T11:00:00Z\",\"tool\":\"b\",\"args\":{}}\n[1]\n");
}

// The time is compared as well as the size, so a file rewritten with the same bytes still shows up
// as a change.
struct Entry {
  std::uintmax_t size;
  fs::file_time_type mtime;
  bool operator==(const Entry&) const = default;
};
// Every file of the folder with its size and time, the service's own folders aside.
std::map<std::string, Entry> snapshot(const fs::path& folder) {
  std::map<std::string, Entry> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), folder).string();
    // Only these two names directly under the folder are passed over, and their contents with
    // them. A test that cares about the marker or the machine file has to look under .local
    // itself.
    if (rel == ".rez" || rel == ".local") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[rel] = {it->file_size(), it->last_write_time()};
  }
  return out;
}

std::vector<std::string> texts(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) out.push_back(e.as_string());
  return out;
}

// An empty project list selects all projects of the root, not none.
upgrade::UpgradeOptions only(std::vector<std::string> projects, bool dry_run, bool workspace = false) {
  upgrade::UpgradeOptions o;
  o.projects = std::move(projects);
  o.dry_run = dry_run;
  o.workspace = workspace;
  return o;
}

// The project's change generation and file activity, as the readers that
// cache what they derived from it see them.
std::pair<std::uint64_t, std::uint64_t> marks(const fs::path& root, const std::string& id) {
  // The first number is compared for an exact step of one, the second only for growth.
  return {rez::remote_directory::generation(root, id), rez::razud::file_activity(root, id)};
}

// The bus notices published since `cursor`, as "project entity id source".
std::vector<std::string> notices_since(std::uint64_t cursor) {
  std::vector<std::string> out;
  // std::get throws if events_since answers with anything but a list of notices, which fails the
  // test instead of hiding it.
  auto since = rez::bus::events_since(cursor, 1000);
  for (const auto& n : std::get<std::vector<rez::bus::ChangeNotice>>(since))
    out.push_back(n.project.value_or("-") + " " + n.entity + " " + n.id.value_or("-") + " " + n.source);
  return out;
}

}  // namespace

TEST(Upgrade, DryRunThenUpgradeThenNothingMore) {
  rez::testing::TempDir t;
  const fs::path root = t.path();
  make_v1_upgrade(root, "p1");
  const auto before = snapshot(root / "p1");
  const auto unmarked = marks(root, "p1");

  auto dry = upgrade::run(root, only({"p1"}, true));
  ASSERT_TRUE(dry) << dry.error();
  auto j = dry->to_json();
  const auto& p = j.find("projects")->as_array().at(0);
  EXPECT_EQ(*p.find("outcome"), json::Value("would-upgrade"));
  // The fixture writes just three of these files. The dry run lists the names a backup would look
  // for, whether or not they exist.
  EXPECT_EQ(texts(*p.find("moved")),
            (std::vector<std::string>{".rez/handoffs.json", "attachments.json", "brainstorm.json", "changelog.jsonl",
                                      "comments.json", "files.json", "outline_edges.json", "prd.json",
                                      "project.json", "scope.json", "tasks.json"}));
  EXPECT_EQ(texts(*p.find("notes")),
            std::vector<std::string>{"1 line(s) of changelog.jsonl were not JSON objects and are only in the backup"});
  EXPECT_EQ(*p.find("counts")->find("tasks"), json::Value(2));
  // The snapshot leaves out the service folders, so the backup place and the format file are
  // checked separately.
  EXPECT_EQ(snapshot(root / "p1"), before);
  EXPECT_FALSE(fs::exists(root / ".rez/v1-backup"));
  EXPECT_FALSE(j.find("backup")->is_null());  // names the place the real run would use
  EXPECT_FALSE(fs::exists(root / ".rez/format"));
  EXPECT_EQ(marks(root, "p1"), unmarked) << "a dry run tells nobody that the project changed";

  const std::string tasks_bytes = read_file(root / "p1/tasks.json");
  // Taken right before the real run, so that notices from setting up the project are not counted.
  const std::uint64_t cursor = rez::bus::head();
  auto real = upgrade::run(root, only({"p1"}, false));
  ASSERT_TRUE(real) << real.error();
  j = real->to_json();
  const auto& q = j.find("projects")->as_array().at(0);
  ASSERT_EQ(*q.find("outcome"), json::Value("upgraded")) << json::write(q);
  const fs::path backup = q.find("backup")->as_string();
  EXPECT_TRUE(fs::exists(root / "p1/rez.json"));
  EXPECT_FALSE(fs::exists(root / "p1/tasks.json"));
  EXPECT_EQ(read_file(backup / "tasks.json"), tasks_bytes);
  // The path is the backup place, then the stamp, then the project, so two steps up lead back to
  // the place itself.
  EXPECT_EQ(backup.parent_path().parent_path(), root / ".rez/v1-backup");
  EXPECT_EQ(parse_upgrade(read_file(root / "p1/migrated.json")), parse_upgrade(R"({"blocks":["b1"]})"));
  const std::string log = read_file(root / "p1/log/changelog-2026-01.jsonl");
  // Both object lines are from January 2026 and land in that month's file; the [1] line is absent.
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  const auto first = parse_upgrade(log.substr(0, log.find('\n')));
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.as_object()) keys.push_back(k);
  // The old seq key is gone, and id, hlc and actor are new. The order is checked too.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "hlc", "ts", "tool", "actor", "args"}));
  const std::string id = first.find("id")->as_string();
  // Three characters for ev_ and ten hexadecimal digits make thirteen; the search for other
  // characters starts at position 3, behind the prefix.
  EXPECT_EQ(id.size(), 13u);
  EXPECT_TRUE(id.starts_with("ev_"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  // The marker is the last thing removed, so its absence shows that the clean-up ran to its end.
  EXPECT_FALSE(fs::exists(root / "p1/.local/upgrade.json"));
  EXPECT_EQ(read_file(root / ".rez/format"), "2\n");
  EXPECT_TRUE(j.find("newProjectsV2")->as_bool());
  EXPECT_TRUE(fs::exists(root / "p1/tasks/task_001.md"));
  // The project changed as a whole: its cached summary and everything derived
  // from its files are stale, and the two notices of the upgrade went out.
  const auto upgraded = marks(root, "p1");
  EXPECT_EQ(upgraded.first, unmarked.first + 1);
  EXPECT_GT(upgraded.second, unmarked.second);
  std::vector<std::string> by_upgrade;
  // Other parts may publish while files are written, so only notices whose source is the upgrade
  // are compared, in their order.
  for (const auto& n : notices_since(cursor))
    if (n.ends_with(" upgrade")) by_upgrade.push_back(n);
  EXPECT_EQ(by_upgrade, (std::vector<std::string>{"p1 * - upgrade", "- projects - upgrade"}))
      << ::testing::PrintToString(notices_since(cursor));

  // The second run must find nothing to do: same files, same times, no backup named and no new
  // change marks.
  const auto after = snapshot(root / "p1");
  auto again = upgrade::run(root, only({"p1"}, false));
  ASSERT_TRUE(again);
  j = again->to_json();
  EXPECT_EQ(*j.find("projects")->as_array().at(0).find("outcome"), json::Value("already-v2"));
  EXPECT_TRUE(j.find("projects")->as_array().at(0).find("backup")->is_null());
  EXPECT_TRUE(j.find("backup")->is_null());
  EXPECT_EQ(snapshot(root / "p1"), after);
  EXPECT_EQ(marks(root, "p1"), upgraded) << "a project already in layout v2 did not change";
}

TEST(Upgrade, AProjectThatCannotBeReadIsLeftExactlyAsItWas) {
  rez::testing::TempDir t;
  const fs::path root = t.path();
  // An opening brace alone does not parse, so this project fails while it is being read.
  make_v1_upgrade(root, "p3", "{");
  // This one parses, but Bad.Id has capitals and a dot and cannot become a file name in v2.
  make_v1_upgrade(root, "p4", R"({"tasks":[{"id":"Bad.Id","title":"x","status":"todo","createdAt":""}]})");
  make_v1_upgrade(root, "p5");
  // Here it is the collection's file name that has a capital letter and is refused.
  write_file(root / "p6/records/Notes.json", R"({"records":[]})");
  write_file(root / "p6/project.json", R"({"meta":{"id":"p6","title":"p6","domain":"coding"}})");
  write_file(root / "session/project.json", R"({"meta":{"id":"session","title":"s","domain":"coding"}})");
  write_file(root / "Upper/project.json", "{}");
  const auto p3 = snapshot(root / "p3"), p4 = snapshot(root / "p4");
  // Default options select all projects. The run itself succeeds although three of them fail,
  // because a project's error is only recorded in its entry.
  auto r = upgrade::run(root, upgrade::UpgradeOptions{});
  ASSERT_TRUE(r) << r.error();
  std::map<std::string, json::Value> by;
  const json::Value report = r->to_json();
  for (const auto& e : report.find("projects")->as_array()) by[e.find("project")->as_string()] = e;
  ASSERT_EQ(by.size(), 5u);  // Upper is no project id
  EXPECT_EQ(*by["p3"].find("outcome"), json::Value("failed"));
  const std::string reason = by["p3"].find("reason")->as_string();
  // The start and the end are checked apart, since the parser's own words stand between them.
  EXPECT_TRUE(reason.starts_with("tasks.json does not parse (line 1: ")) << reason;
  EXPECT_TRUE(reason.ends_with(
      "); the project was left exactly as it was — fix or move the file and upgrade again"))
      << reason;
  EXPECT_EQ(by["p4"].find("reason")->as_string(),
            "task 'Bad.Id' cannot be a file name in layout v2 (ids are lowercase letters, digits, - and _). The project "
            "was left as it was; rename them and upgrade again");
  EXPECT_EQ(by["p6"].find("reason")->as_string(),
            "records/Notes.json: 'Notes' is not a collection id this layout can use (lowercase letters, digits, - and _)");
  EXPECT_EQ(*by["p5"].find("outcome"), json::Value("upgraded"));
  EXPECT_EQ(*by["session"].find("outcome"), json::Value("skipped"));
  EXPECT_EQ(by["session"].find("reason")->as_string(),
            "'session' is a name the projects folder keeps for itself in layout v2 (workspace, session, rez): rename "
            "the project first");
  EXPECT_EQ(snapshot(root / "p3"), p3);
  EXPECT_EQ(snapshot(root / "p4"), p4);
  // The read fails before the marker is written, so not even the .local folder appears.
  EXPECT_FALSE(fs::exists(root / "p3/.local"));
  EXPECT_FALSE(fs::exists(root / ".rez/format"));  // layout v1 projects are left
  // p3, p4 and p6 failed and session was skipped; p5 was upgraded in the same run, so the failures
  // around it did not stop it.
  EXPECT_EQ(r->failed, 3u);
  EXPECT_EQ(r->skipped, 1u);
}

TEST(Upgrade, TheRootsWorkspaceMovesIntoItsSplitForm) {
  rez::testing::TempDir t;
  const fs::path root = t.path();
  // One key for each destination: spaces goes to the split file under workspace, brand to
  // workspace.local.json at the root.
  write_file(root / "workspace.json", R"({"spaces":[{"id":"s"}],"brand":"b"})");
  write_file(root / "memory/a.md", "root a");
  write_file(root / "memory/b.md", "root b");
  write_file(root / "skills/x.md", "x");
  // This file makes memory take the merging path with a.md in conflict and b.md missing. skills
  // has no counterpart under workspace and is moved whole.
  write_file(root / "workspace/memory/a.md", "other a");

  auto dry = upgrade::run(root, only({}, true, true));
  ASSERT_TRUE(dry) << dry.error();
  EXPECT_EQ(dry->to_json().find("workspace")->find("outcome")->as_string(), "would-upgrade");
  // The advice depends on what would move, so a dry run already gives it.
  EXPECT_TRUE(dry->restart_recommended);
  EXPECT_TRUE(fs::exists(root / "workspace.json"));

  auto r = upgrade::run(root, only({}, false, true));
  ASSERT_TRUE(r) << r.error();
  const json::Value report = r->to_json();
  const json::Value* w = report.find("workspace");
  EXPECT_EQ(*w->find("outcome"), json::Value("upgraded"));
  // The document comes first and the folders follow in the order of the fixed list; agent-roles
  // and presets are absent and not named.
  EXPECT_EQ(texts(*w->find("moved")), (std::vector<std::string>{"workspace.json", "memory/", "skills/"}));
  EXPECT_EQ(texts(*w->find("notes")),
            std::vector<std::string>{(root / "memory/a.md").string() +
                                     " differs from the copy already in workspace/; the older one is in the backup"});
  EXPECT_TRUE(r->restart_recommended);
  EXPECT_EQ(parse_upgrade(read_file(root / "workspace.local.json")), parse_upgrade(R"({"brand":"b"})"));
  EXPECT_EQ(parse_upgrade(read_file(root / "workspace/spaces.json")), parse_upgrade(R"([{"id":"s"}])"));
  // The copy already under workspace wins; the one from the root is found in the backup further
  // down.
  EXPECT_EQ(read_file(root / "workspace/memory/a.md"), "other a");
  EXPECT_EQ(read_file(root / "workspace/memory/b.md"), "root b");
  EXPECT_EQ(read_file(root / "workspace/skills/x.md"), "x");
  EXPECT_FALSE(fs::exists(root / "workspace.json"));
  EXPECT_FALSE(fs::exists(root / "memory"));
  const fs::path backup = *r->backup;
  EXPECT_EQ(parse_upgrade(read_file(backup / "workspace.json")), parse_upgrade(R"({"spaces":[{"id":"s"}],"brand":"b"})"));
  EXPECT_EQ(read_file(backup / "memory/a.md"), "root a");

  auto again = upgrade::run(root, only({}, false, true));
  ASSERT_TRUE(again);
  // With neither the document nor a shared folder left, the report has no workspace entry at all.
  EXPECT_FALSE(again->workspace);
  EXPECT_FALSE(again->restart_recommended);

  write_file(root / "workspace.json", "{ nope");
  auto bad = upgrade::run(root, only({}, false, true));
  // A broken workspace document fails the whole run, unlike a broken project, and the file stays
  // for someone to mend.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("workspace.json does not parse (line 1: ")) << bad.error();
  EXPECT_TRUE(fs::exists(root / "workspace.json"));
}

TEST(Upgrade, ARunFinishesWhatAnEarlierAttemptLeft) {
  rez::testing::TempDir t;
  const fs::path root = t.path();
  // The stamp of the staged attempts. The run below is given a later one, so a backup path shows
  // which of the two was used.
  const std::string stamp = "20261023T100000Z";

  // Stopped while writing: what it wrote is set aside, the upgrade done again.
  make_v1_upgrade(root, "pw");
  // tasks is on the marker's created list, so the stray file counts as the attempt's work and not
  // as the user's.
  write_file(root / "pw/tasks/stray.md", "half written");
  ASSERT_TRUE(upgrade::write_marker(root / "pw", stamp, "writing", {"tasks", "log"}));
  // Stopped after the switch: only the leftovers are retired.
  make_v1_upgrade(root, "pf");
  ASSERT_TRUE(upgrade::run(root, only({"pf"}, false)));
  // pf gets leftovers but no marker, so they are found by name alone.
  write_file(root / "pf/tasks.json", "{\"tasks\":[]}");
  write_file(root / "pf/prd.json", "{}");

  // Stopped after the backup, before the switch: the project document is
  // taken from the backup (the folder's may already be half switched).
  make_v1_upgrade(root, "pk");
  write_file(root / ".rez/v1-backup" / stamp / "pk/project.json", read_file(root / "pk/project.json"));
  // The two copies differ in their title, which shows later from which of them the project was
  // read.
  write_file(root / "pk/project.json", R"({"meta":{"id":"pk","title":"changed","domain":"coding"}})");
  ASSERT_TRUE(upgrade::write_marker(root / "pk", stamp, "flipping", {"tasks", "log", "migrated.json"}));

  // Stopped right after rez.json: the text documents and the git files are
  // still to be done.
  make_v1_upgrade(root, "pg");
  write_file(root / "pg/project.json",
             R"({"meta":{"id":"pg","title":"pg","domain":"coding"},"artifacts":[{"path":"brief.md"}]})");
  write_file(root / "pg/brief.md", "brief");
  ASSERT_TRUE(upgrade::run(root, only({"pg"}, false)));
  // The first run already split the text document and retired it. Writing it again below, removing
  // .gitignore and planting a marker recreate the moment just after the switch.
  ASSERT_FALSE(fs::exists(root / "pg/brief.md"));
  write_file(root / "pg/brief.md", "brief");
  fs::remove(root / "pg/.gitignore");
  ASSERT_TRUE(upgrade::write_marker(root / "pg", stamp, "flipping", {}));

  upgrade::UpgradeOptions o = only({"pw", "pf", "pk", "pg"}, false);
  o.stamp = "20261024T100000Z";
  auto r = upgrade::run(root, o);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->projects.size(), 4u);
  // The report follows the sorted folder names, pf, pg, pk, pw, and not the order in the options.
  const auto& pf = r->projects[0];
  const auto& pg = r->projects[1];
  const auto& pk = r->projects[2];
  const auto& pw = r->projects[3];
  EXPECT_EQ(pg.outcome, "resumed") << pg.reason.value_or("");
  EXPECT_EQ(pg.moved, std::vector<std::string>{"brief.md"});
  EXPECT_FALSE(fs::exists(root / "pg/brief.md"));
  EXPECT_EQ(read_file(root / "pg/docs/text/brief.md"), "brief");
  // The file was removed above, so it can only be back because the resumed run wrote the git files
  // again.
  EXPECT_TRUE(fs::exists(root / "pg/.gitignore"));
  EXPECT_FALSE(fs::exists(root / "pg/.local/upgrade.json"));
  EXPECT_EQ(pk.outcome, "resumed") << pk.reason.value_or("");
  EXPECT_TRUE(fs::exists(root / "pk/rez.json"));
  // The title is pk and not changed, so the backed-up document was used.
  EXPECT_EQ(parse_upgrade(read_file(root / "pk/project.json")).find("meta")->find("title")->as_string(), "pk");
  EXPECT_TRUE(fs::exists(root / "pk/tasks/task_002.md"));
  // An attempt stopped in the writing phase is done over from the start, so the outcome is
  // upgraded; resumed is for work that goes on from the backup or after the switch.
  EXPECT_EQ(pw.outcome, "upgraded") << pw.reason.value_or("");
  const fs::path pw_backup = root / ".rez/v1-backup" / stamp / "pw";
  EXPECT_EQ(pw.backup, pw_backup.string());  // the marker's stamp
  // The stray file keeps its path below left-by-attempt, and the real tasks folder holds only what
  // the new run wrote.
  EXPECT_EQ(read_file(pw_backup / "left-by-attempt/tasks/stray.md"), "half written");
  EXPECT_FALSE(fs::exists(root / "pw/tasks/stray.md"));
  EXPECT_TRUE(fs::exists(root / "pw/tasks/task_001.md"));
  EXPECT_FALSE(fs::exists(root / "pw/.local/upgrade.json"));

  EXPECT_EQ(pf.outcome, "resumed");
  // Only the two files written after the first upgrade are listed.
  EXPECT_EQ(pf.moved, (std::vector<std::string>{"tasks.json", "prd.json"}));
  EXPECT_FALSE(fs::exists(root / "pf/tasks.json"));
  // The run's own backup folder received them; the first upgrade's tasks.json is untouched.
  EXPECT_EQ(read_file(root / ".rez/v1-backup/20261024T100000Z/pf/tasks.json"), "{\"tasks\":[]}");
}

TEST(RetireV1Files, RemovesAFileOnlyOnceTheBackupHoldsItsBytes) {
  rez::testing::TempDir t;
  const fs::path folder = t.path() / "p", backup = t.path() / "b";
  write_file(folder / "project.json", "{}");
  write_file(folder / "tasks.json", "three");
  // Two different copies are held already, so the third version needs a new name: tasks.json and
  // tasks.json.later are taken and it becomes tasks.json.later.2.
  write_file(backup / "tasks.json", "one");
  write_file(backup / "tasks.json.later", "two");
  auto moved = rez::from_pg::retire_v1_files(folder, backup, {"project.json", "tasks.json", "prd.json"});
  ASSERT_TRUE(moved) << moved.error();
  // prd.json does not exist and is passed over without an error. project.json is asked for but
  // stays, because v2 has a file of that name too.
  EXPECT_EQ(*moved, std::vector<std::string>{"tasks.json"});
  EXPECT_TRUE(fs::exists(folder / "project.json"));
  EXPECT_FALSE(fs::exists(folder / "tasks.json"));
  EXPECT_EQ(read_file(backup / "tasks.json"), "one");
  EXPECT_EQ(read_file(backup / "tasks.json.later"), "two");
  EXPECT_EQ(read_file(backup / "tasks.json.later.2"), "three");

  // The same bytes a second time are already held: nothing new is written.
  write_file(folder / "tasks.json", "two");
  ASSERT_TRUE(rez::from_pg::retire_v1_files(folder, backup, {"tasks.json"}));
  EXPECT_FALSE(fs::exists(backup / "tasks.json.later.3"));

  // A backup that cannot be read keeps the file where it is.
  write_file(folder / "prd.json", "p");
  // A folder where the backup file should be cannot be read or compared, so the call fails and the
  // original is kept.
  fs::create_directories(backup / "prd.json");
  auto blocked = rez::from_pg::retire_v1_files(folder, backup, {"prd.json"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(read_file(folder / "prd.json"), "p");
}

TEST(UpgradeMarker, StampsAndTheNamesAMarkerMayList) {
  // In turn: the closing Z is missing, the T is lower case, a letter stands among the digits, the
  // z is lower case.
  for (const char* bad : {"20261023T100000", "20261023t100000Z", "2026102xT100000Z", "20261023T100000z"})
    EXPECT_FALSE(upgrade::is_stamp(bad)) << bad;
  EXPECT_TRUE(upgrade::is_stamp("20261023T100000Z"));
  EXPECT_TRUE(upgrade::is_stamp(upgrade::new_stamp()));

  rez::testing::TempDir t;
  // Names from the marker are later moved or removed, so reading it filters them. records/Bad has
  // a capital, ../x leads out of the folder and records/ names no collection; those three are
  // dropped and the rest of the marker still counts.
  write_file(t.path() / ".local/upgrade.json",
             R"({"stamp":"20261023T100000Z","phase":"writing","created":["tasks","records/adrs","records/Bad","../x","records/"]})");
  auto m = upgrade::read_marker(t.path());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->created, (std::vector<std::string>{"tasks", "records/adrs"}));
  // A phase other than writing or flipping makes the whole marker count as absent.
  write_file(t.path() / ".local/upgrade.json", R"({"stamp":"20261023T100000Z","phase":"done","created":[]})");
  EXPECT_FALSE(upgrade::read_marker(t.path()));
  ASSERT_TRUE(upgrade::write_marker(t.path(), "20261023T100000Z", "flipping", {"log"}));
  // The exact bytes matter here: two spaces of indent, keys in this order and no newline at the
  // end.
  EXPECT_EQ(read_file(t.path() / ".local/upgrade.json"),
            "{\n  \"stamp\": \"20261023T100000Z\",\n  \"phase\": \"flipping\",\n  \"created\": [\n    \"log\"\n  ]\n}");
}

TEST(MachineKeys, CarriedOutOfStateAndStrippedFromIt) {
  rez::testing::TempDir t;
  const fs::path root = t.path(), p = root / "p", backup = root / "b";
  const std::string upload = R"({"sketchDir":"d","fqbn":"b","port":"/dev/ttyACM0","at":"2026"})";
  // lane belongs to the project and has to stay in state.json; the other two keys belong to the
  // machine.
  write_file(p / "state.json", R"({"lane":"fast","trustCommands":true,"lastUpload":)" + upload + "}");
  ASSERT_TRUE(upgrade::carry_machine_keys(root, "p"));
  EXPECT_EQ(read_file(p / ".local/machine.json"),
            json::write_pretty(parse_upgrade(R"({"trustCommands":true,"lastUpload":)" + upload + "}")) + "\n");
  // The time of the file is the witness for the rest of this test: it must not be written again,
  // neither by a second carry nor after the strip.
  const auto when = fs::last_write_time(p / ".local/machine.json");
  ASSERT_TRUE(upgrade::carry_machine_keys(root, "p"));  // the same keys: nothing written
  EXPECT_EQ(fs::last_write_time(p / ".local/machine.json"), when);

  // After the switch (rez.json) the layout v2 save leaves them out of state.json.
  write_file(p / "rez.json", "{}");
  auto stripped = upgrade::strip_machine_keys(p, backup);
  // Two questions in one: the call succeeded, and it reports that keys were taken out.
  ASSERT_TRUE(stripped && *stripped);
  const std::string text = read_file(p / "state.json");
  EXPECT_TRUE(text.ends_with("}\n")) << text;
  const json::Value state = parse_upgrade(text);
  EXPECT_FALSE(state.find("trustCommands"));
  EXPECT_FALSE(state.find("lastUpload"));
  EXPECT_EQ(state.find("lane")->as_string(), "fast");
  // Twenty characters is the length of a time such as 2026-01-05T10:00:00Z; the value itself
  // depends on the clock.
  EXPECT_EQ(state.find("updatedAt")->as_string().size(), 20u);
  // The state as it was before the strip is kept in the backup, machine keys included.
  EXPECT_EQ(parse_upgrade(read_file(backup / "state.json")).find("trustCommands")->as_bool(), true);
  EXPECT_EQ(fs::last_write_time(p / ".local/machine.json"), when);
  stripped = upgrade::strip_machine_keys(p, backup);
  ASSERT_TRUE(stripped);
  // With the keys gone a second strip succeeds and reports that there was nothing to take out.
  EXPECT_FALSE(*stripped);
  // The machine's own file is what it carries now.
  ASSERT_TRUE(upgrade::carry_machine_keys(root, "p"));
  EXPECT_EQ(fs::last_write_time(p / ".local/machine.json"), when);

  // No machine keys: no machine file. A state.json that is no state document
  // carries none and is left as it is.
  const fs::path q = root / "q";
  write_file(q / "state.json", R"({"currentStep":2})");
  ASSERT_TRUE(upgrade::carry_machine_keys(root, "q"));
  EXPECT_FALSE(fs::exists(q / ".local/machine.json"));
  // Differs from the accepted document above in its lane, x instead of fast, so it does not pass
  // as a state document although it has a machine key.
  const std::string odd = R"({"lane":"x","trustCommands":true})";
  write_file(q / "state.json", odd);
  ASSERT_TRUE(upgrade::carry_machine_keys(root, "q"));
  EXPECT_FALSE(fs::exists(q / ".local/machine.json"));
  write_file(q / "rez.json", "{}");
  stripped = upgrade::strip_machine_keys(q, backup);
  ASSERT_TRUE(stripped);
  EXPECT_FALSE(*stripped);
  // Even with rez.json present the unrecognized document keeps its exact bytes.
  EXPECT_EQ(read_file(q / "state.json"), odd);
}

TEST(V1Fingerprints, SizeAndTimeOfTheOlderFilesThatExist) {
  rez::testing::TempDir t;
  const fs::path p = t.path();
  write_file(p / "project.json", "{}");
  write_file(p / "tasks.json", "{}");
  write_file(p / "records/notes.json", "{}");
  write_file(p / "records/readme.txt", "x");
  // Fourteen million seconds are about 162 days before 1970, a time whose nanosecond count would
  // be negative.
  const struct timespec times[2] = {{-14'000'000, 0}, {-14'000'000, 0}};  // July 1969
  ASSERT_EQ(::utimensat(AT_FDCWD, (p / "tasks.json").c_str(), times, 0), 0);
  auto f = rez::from_pg::v1_fingerprints(p, {"brief.md"});
  std::vector<std::string> names;
  for (const auto& [n, v] : f) names.push_back(n);
  // readme.txt is no JSON record and brief.md does not exist, so neither is listed; asking for a
  // missing text document is not an error.
  EXPECT_EQ(names, (std::vector<std::string>{"project.json", "records/notes.json", "tasks.json"}));
  // A time before 1970 comes out as 0 and not as a negative number.
  EXPECT_EQ(f["tasks.json"].mtime_ns, 0);
  EXPECT_EQ(f["tasks.json"].size, 2u);
  // Both texts are two bytes long, so only the time can make the fingerprints differ. The second
  // call may leave out brief.md, since a missing file adds no entry.
  write_file(p / "tasks.json", "[]");  // same length, new time
  EXPECT_NE(rez::from_pg::v1_fingerprints(p, {}), f);
}

// The backup of the older files never reads through a link: a linked file
// is kept as a link, and what lies behind a linked folder stays where it is.
TEST(RetireV1Files, LinksAreBackedUpAsLinksAndNeverFollowedOutOfTheFolder) {
  rez::testing::TempDir t;
  const fs::path folder = t.path() / "p", backup = t.path() / "b", outside = t.path() / "outside";
  write_file(outside / "secret.json", "secret");
  write_file(outside / "handoffs.json", "elsewhere");
  write_file(folder / "tasks.json", "tasks");
  fs::create_directories(folder);
  fs::create_symlink(outside / "secret.json", folder / "prd.json");
  // Through this link the name .rez/handoffs.json leads to the file in the outside folder, which
  // does not belong to the project.
  fs::create_directory_symlink(outside, folder / ".rez");
  ASSERT_TRUE(rez::upgrade::backup_files(folder, backup, {"tasks.json", "prd.json", ".rez/handoffs.json"}));
  EXPECT_EQ(read_file(backup / "tasks.json"), "tasks");
  ASSERT_TRUE(fs::is_symlink(backup / "prd.json"));
  EXPECT_EQ(fs::read_symlink(backup / "prd.json"), outside / "secret.json");
  // symlink_status is used so that a link left in the backup would be noticed as well, not only a
  // copied file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(backup / ".rez/handoffs.json")));

  auto moved = rez::from_pg::retire_v1_files(folder, backup, {"tasks.json", "prd.json", ".rez/handoffs.json"});
  ASSERT_TRUE(moved) << moved.error();
  // handoffs.json is left out without an error, because its parent folder is a link.
  EXPECT_EQ(*moved, (std::vector<std::string>{"tasks.json", "prd.json"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "prd.json")));
  // Removing prd.json took away the link and not the file it points to.
  EXPECT_EQ(read_file(outside / "secret.json"), "secret");
  EXPECT_EQ(read_file(outside / "handoffs.json"), "elsewhere");
  // The link in the backup already matches the one in the folder, so no second copy under another
  // name was needed.
  EXPECT_FALSE(fs::exists(backup / "prd.json.later"));
}
