/*
 * Checks the journal's names, pane rules and file handling against real files in a temporary
 * folder. The name tests call the pure functions directly; the file tests put text in the folder
 * or write groups, then look at what read_all, write_group, quarantine and prune return and at
 * which file names are left. The set of noted files lasts for the whole process, so the order of
 * calls within a test matters: prune spares a file until it has been written by write_group or
 * seen by read_all.
 */
#include "seats/session_journal/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/record_cases.hpp"
#include "base/testing/scoped_env.hpp"
#include "governance/agent_grants/store.hpp"

namespace rez::session_journal {
namespace {

namespace fs = std::filesystem;

// A folder for one test, named from the process id and a clock reading and removed at the end. The
// noted files are keyed by folder, so separate folders also keep one test's notes out of
// another's.
struct Folder {
  fs::path dir;
  Folder() {
    dir = fs::temp_directory_path() / ("journal-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void put(const std::string& name, const std::string& text) const { std::ofstream(dir / name) << text; }
  // Sorted, so that whole lists can be compared whatever order the directory gives.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A pane that check_pane accepts: slot "center" and 80x24 come from the struct. The cases below
// change it from there, so a refusal comes from the change.
Pane pane(std::string key, std::string profile = "claude") {
  Pane p;
  p.key = std::move(key);
  p.profile = std::move(profile);
  p.cwd = "/work/p1";
  return p;
}

// "---" leaves nothing and becomes "p". The two bytes of é and the blank after it are one run and
// give one "-". "abc-def" cut at 4 is "abc-" and then loses its dash.
TEST(JournalNames, SlugsAndStems) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string slug;
  } cases[] = {
      {"My App!", 40, "My-App"},          {"---", 40, "p"},           {std::string(50, 'a'), 40, std::string(40, 'a')},
      {"  two  spaces ", 40, "two-spaces"}, {"caf\xC3\xA9 bar", 40, "caf-bar"}, {"a_b", 40, "a_b"},
      {"", 40, "p"},                       {"abc-def", 4, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.text, c.max), c.slug) << c.text;

  // FNV-1a 64 folded: the empty text's hash is the offset basis folded.
  EXPECT_EQ(short_hash(""), "4fd0bfc1");
  EXPECT_EQ(short_hash("p1").size(), 8u);

  EXPECT_EQ(file_stem("My App!", std::nullopt), "My-App-" + short_hash("My App!"));
  EXPECT_EQ(file_stem("p1", std::string("")), file_stem("p1", std::nullopt));  // an empty worktree is none
  // Two worktrees with the same last folder: the readable parts of the stems are equal and only
  // the hash differs.
  const std::string a = file_stem("p1", std::string("/w/one/feature x"));
  const std::string b = file_stem("p1", std::string("/w/two/feature x"));
  EXPECT_TRUE(a.starts_with("p1@feature-x-")) << a;
  EXPECT_NE(a, b);  // the hash covers the whole worktree text
  // The hashed text is put together by hand here, which pins its form: a change to it would give
  // existing checkouts new file names.
  EXPECT_EQ(a, "p1@feature-x-" + short_hash(std::string("p1") + '\x1f' + "/w/one/feature x"));
}

// Limits are tried on both sides: a key of 100 and 101, a run script of 300 and 301, a width of
// 1024 and 1025. The case with a relative folder and one column fixes the order of the checks.
TEST(JournalNames, PlainIdsAndPaneChecks) {
  EXPECT_TRUE(is_plain_id("a1.b_c:d-e"));
  EXPECT_FALSE(is_plain_id("-a"));
  EXPECT_FALSE(is_plain_id(""));
  EXPECT_FALSE(is_plain_id(std::string(129, 'a')));
  EXPECT_FALSE(is_plain_id("a b"));

  // The lambdas capture nothing, which lets them convert to the plain function pointer.
  struct Case {
    const char* what;
    void (*change)(Pane&);
    const char* reason;  // none: accepted; a trailing "…": the sentence begins so
  } cases[] = {
      {"a good pane", [](Pane&) {}, nullptr},
      {"a key with a space", [](Pane& p) { p.key = "a b"; }, "the key \"a b\" is not a name"},
      {"a key of 100", [](Pane& p) { p.key = std::string(100, 'k'); }, nullptr},
      {"a key of 101", [](Pane& p) { p.key = std::string(101, 'k'); }, "the key \"kkkkkkkkkk…"},
      {"a key with a line end", [](Pane& p) { p.key = "a\nb"; }, "the key \"a\\nb\" is not a name"},
      {"another slot", [](Pane& p) { p.slot = "left"; }, "the slot \"left\" is neither center nor dock"},
      {"a capital slot", [](Pane& p) { p.slot = "Center"; }, "the slot \"Center\" is neither center nor dock"},
      {"a profile of 65", [](Pane& p) { p.profile = std::string(65, 'p'); },
       "the profile \"pppppppppp…"},
      {"a tab id with a dot", [](Pane& p) { p.tab_id = "t.1"; }, "the tab id \"t.1\" is not a tab id"},
      {"a tab id of 64", [](Pane& p) { p.tab_id = std::string(64, 't'); }, nullptr},
      {"a key with a dot", [](Pane& p) { p.key = "t.1"; }, nullptr},
      {"a run script of 300", [](Pane& p) { p.script = std::string(300, 's'); }, nullptr},
      {"a run script with blanks and slashes", [](Pane& p) { p.script = "package.json:./web app:dev"; }, nullptr},
      {"a run script of 301", [](Pane& p) { p.script = std::string(301, 's'); }, "the run script id is not an id"},
      {"an empty run script", [](Pane& p) { p.script = ""; }, "the run script id is not an id"},
      {"a run script with a tab", [](Pane& p) { p.script = "a\tb"; }, "the run script id is not an id"},
      {"a relative folder", [](Pane& p) { p.cwd = "rel"; }, "cwd is not an absolute path"},
      {"a folder with NUL", [](Pane& p) { p.cwd = std::string("/a\0b", 4); }, "cwd is not an absolute path"},
      {"a folder of 4097", [](Pane& p) { p.cwd = "/" + std::string(4096, 'd'); }, "cwd is not an absolute path"},
      {"a live folder with NUL", [](Pane& p) { p.live_cwd = std::string("/a\0b", 4); },
       "liveCwd is not an absolute path"},
      {"a folder before the size", [](Pane& p) { p.cwd = "rel"; p.cols = 1; }, "cwd is not an absolute path"},
      {"a tiny size", [](Pane& p) { p.cols = 1; }, "the size 1x24 is not a terminal's"},
      {"too wide", [](Pane& p) { p.cols = 1025; }, "the size 1025x24 is not a terminal's"},
      {"too tall", [](Pane& p) { p.rows = 513; }, "the size 80x513 is not a terminal's"},
      {"the smallest", [](Pane& p) { p.cols = 2; p.rows = 2; }, nullptr},
      {"the largest", [](Pane& p) { p.cols = 1024; p.rows = 512; }, nullptr},
      {"an agent kind with a space", [](Pane& p) { p.agent = AgentInfo{"cl aude", std::nullopt}; },
       "the agent kind \"cl aude\" is not a kind"},
      {"a conversation id that is not an id",
       [](Pane& p) { p.agent = AgentInfo{"claude", std::string("../x")}; }, "the conversation id is not an id"},
      {"a conversation id from a dash", [](Pane& p) { p.agent = AgentInfo{"claude", std::string("-a1")}; },
       "the conversation id is not an id"},
      {"a conversation id of many marks", [](Pane& p) { p.agent = AgentInfo{"claude", std::string("a1-2:3.4_5")}; },
       nullptr},
      {"a seat name that is not a name", [](Pane& p) { p.seat = SeatMeta{.name = "w 3"}; },
       "the seat's name: 'w 3' is not a usable agent name.…"},
      {"a seat without a name", [](Pane& p) { p.seat = SeatMeta{.role = "r"}; }, "the seat's name: '' is not…"},
      {"a seat with its texts", [](Pane& p) {
         p.seat = SeatMeta{.name = "w3", .role = "lead/1", .view = "Code view", .coordinator = "lead",
                           .worktree_name = "feature x"};
       }, nullptr},
      {"a seat role with a line end", [](Pane& p) { p.seat = SeatMeta{.name = "w3", .role = "a\nb"}; },
       "the seat's role is not a name"},
      {"a seat worktree name of 129",
       [](Pane& p) { p.seat = SeatMeta{.name = "w3", .worktree_name = std::string(129, 'w')}; },
       "the seat's worktree name is not a name"},
  };
  for (const auto& c : cases) {
    Pane p = pane("k1");
    c.change(p);
    auto why = check_pane(p);
    if (!c.reason) {
      EXPECT_FALSE(why) << c.what << ": " << *why;
      continue;
    }
    std::string want = c.reason;
    // The mark is several bytes long in UTF-8, so its length is taken from a string. Comparing
    // only the start spares the table the long values and the full wording of the agent name
    // check.
    if (want.ends_with("…")) {
      want.resize(want.size() - std::string("…").size());
      EXPECT_TRUE(why.value_or("(accepted)").starts_with(want)) << c.what << ": " << why.value_or("(accepted)");
    } else {
      EXPECT_EQ(why.value_or("(accepted)"), want) << c.what;
    }
  }
}

// Three writes to one file: the first creates it, the second finds the same terminals and stops,
// the third has one more pane. A new boot_id and saved_at do not count as a change.
TEST(JournalFiles, AGroupIsWrittenOnlyWhenItsTerminalsChange) {
  Folder f;
  Group g;
  g.boot_id = "b1";
  g.saved_at = 100;
  g.project = "p1";
  g.panes = {pane("k1")};
  auto first = write_group(f.dir, g);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  const fs::path file = f.dir / (file_stem("p1", std::nullopt) + ".json");
  // Taken after the first write, so that a needless second one can show as a later time; the
  // savedAt of 100 still in the file shows the same.
  const auto mtime = fs::last_write_time(file);
  const std::string text = read_small_file(file, 1 << 20).value();
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 2,\n  \"bootId\": \"b1\",")) << text;
  EXPECT_EQ(text.find("\"worktree\""), std::string::npos);  // absent, left out

  // Another boot and time, the same terminals: nothing written.
  g.boot_id = "b2";
  g.saved_at = 200;
  EXPECT_FALSE(write_group(f.dir, g).value());
  EXPECT_EQ(fs::last_write_time(file), mtime);
  EXPECT_NE(read_small_file(file, 1 << 20).value().find("\"savedAt\": 100"), std::string::npos);

  g.panes.push_back(pane("k2", "shell"));
  EXPECT_TRUE(write_group(f.dir, g).value());
  EXPECT_EQ(f.names(), std::vector<std::string>{file.filename().string()});  // no temporary left

  // A folder that cannot be made: the error comes back, nothing else changes.
  f.put("blocker", "x");
  // "blocker" is a regular file, so no folder can be made under that name and write_private fails
  // before it writes.
  EXPECT_FALSE(write_private(f.dir / "blocker" / "x.json", "{}"));
}

// Two of the five panes stay: k3 has an unknown member, k4 gives cwd twice, and the second k2
// loses to the first. Of the other files four are archived, while the newer version, the .txt and
// the FIFO keep their names.
TEST(JournalFiles, ReadingIsLenientOnTheFileAndStrictOnEachPane) {
  Folder f;
  // Panes: a good one, one with a planted command line, a duplicate key,
  // one out of order, one that gives a member twice.
  f.put("a-good.json", R"({"version":1,"bootId":"b","savedAt":5,"project":"p1","worktree":"/w/x","extra":1,
    "panes":[{"key":"k2","order":1,"profile":"claude","cwd":"/p","cols":80,"rows":24},
             {"key":"k3","profile":"shell","cwd":"/p","cols":80,"rows":24,"command":"rm -rf /"},
             {"key":"k2","order":5,"profile":"shell","cwd":"/p","cols":80,"rows":24},
             {"key":"k1","order":0,"profile":"shell","cwd":"/p","cols":100,"rows":30,"slot":"dock"},
             {"key":"k4","profile":"shell","cwd":"/p","cwd":"/elsewhere","cols":80,"rows":24}]})");
  f.put("b-newer.json", R"({"version":3,"project":"p1","panes":[]})");
  f.put("c-zero.json", R"({"version":0,"project":"p1","panes":[]})");
  f.put("d-list.json", R"([1,2])");
  f.put("e-text.json", "not json");
  f.put("f-noproject.json", R"({"version":1,"panes":[]})");
  f.put("g-other.txt", "left alone");
  ASSERT_EQ(::mkfifo((f.dir / "h-fifo.json").c_str(), 0600), 0);  // never waited on

  auto r = read_all(f.dir);
  ASSERT_EQ(r.groups.size(), 1u);
  const auto& g = r.groups[0];
  EXPECT_EQ(g.project, "p1");
  EXPECT_EQ(g.worktree.value_or(""), "/w/x");
  EXPECT_EQ(g.boot_id, "b");
  EXPECT_EQ(g.saved_at, 5);
  ASSERT_EQ(g.panes.size(), 2u);
  EXPECT_EQ(g.panes[0].key, "k1");  // sorted by order
  EXPECT_EQ(g.panes[0].slot, "dock");
  EXPECT_EQ(g.panes[1].key, "k2");
  EXPECT_EQ(g.panes[1].profile, "claude");  // the first of one key stays
  EXPECT_EQ(g.panes[1].slot, "center");
  // Two and not three, since a repeated key is dropped without a refusal. The index counts panes
  // as they stand in the file, before the sort.
  ASSERT_EQ(r.refused.size(), 2u);
  EXPECT_EQ(r.refused[0].file, "a-good.json");
  EXPECT_EQ(r.refused[0].index, 1u);
  EXPECT_NE(r.refused[0].reason.find("command"), std::string::npos) << r.refused[0].reason;
  EXPECT_EQ(r.refused[1].index, 4u);
  // This is caught only in the pane's own text: the parsed value has kept a single cwd.
  EXPECT_NE(r.refused[1].reason.find("duplicate field `cwd`"), std::string::npos) << r.refused[1].reason;

  EXPECT_EQ(r.archived.size(), 4u);  // zero, list, text, no project
  auto names = f.names();
  for (const char* kept : {"a-good.json", "b-newer.json", "g-other.txt", "h-fifo.json"})
    EXPECT_NE(std::find(names.begin(), names.end(), kept), names.end()) << kept;
  for (const char* gone : {"c-zero.json", "d-list.json", "e-text.json", "f-noproject.json"})
    EXPECT_EQ(std::find(names.begin(), names.end(), gone), names.end()) << gone;
}

// Pane's table is in files.cpp; SeatMeta and GrantScope come from seat_record and are checked here
// as parts of a journal file.
TEST(JournalRecords, Cases) {
  testing::RecordCases cases;
  cases.add<SeatMeta>("SeatMeta").add<GrantScope>("GrantScope").add<Pane>("Pane");
  EXPECT_GE(cases.run("src/seats/session_journal/testdata/records.txt"), 28);
}

// A version-1 file kept a seat as the seat registry did: its name as
// "agent" in older files, its grant as the grant's id. It still reads, the
// grant becoming its scope, and is written back in today's form; a file of
// today's version that holds the older form is refused pane by pane.
TEST(JournalFiles, AnOlderFilesSeatsReadAsSeatsAndAreWrittenInTodaysForm) {
  Folder f;
  // Puts the grant store's configuration inside the test folder. The name "config" has no .json
  // extension, so read_all passes it over. The cache is dropped next so that grants loaded earlier
  // do not count.
  testing::ScopedEnv config("XDG_CONFIG_HOME", (f.dir / "config").string());
  agent_grants::forget_cache();
  auto minted = agent_grants::mint_plain("boss", {"git"}, {"p1"}, 3600, {});
  ASSERT_TRUE(minted) << minted.error().message;
  const std::string id = minted->grant.id;
  // The same five panes go into both files, so only the version makes the difference. k1 names a
  // grant in the store, k2 one that is not there, k3 has a role of the wrong type, k4 gives cwd
  // twice and k5 has no seat.
  const std::string panes =
      R"([{"key":"k1","profile":"claude","cwd":"/p","cols":80,"rows":24,"seat":{"agent":"w1","grant":")" + id +
      R"(","forAgent":"boss","coordinator":"lead","task":{"project":"p1","id":"t1"}}},
    {"key":"k2","profile":"claude","cwd":"/p","cols":80,"rows":24,"seat":{"name":"w2","grant":"gone","forAgent":"boss","note":"x"}},
    {"key":"k3","profile":"claude","cwd":"/p","cols":80,"rows":24,"seat":{"name":"w3","role":7}},
    {"key":"k4","profile":"shell","cwd":"/p","cwd":"/q","cols":80,"rows":24,"seat":{"agent":"w4"}},
    {"key":"k5","profile":"shell","cwd":"/p","cols":80,"rows":24,"seat":null}])";
  // The name write_group computes for p1, so the write further down meets this file. It also sorts
  // before "zz-today.json", which makes the older group the first.
  const std::string older_name = file_stem("p1", std::nullopt) + ".json";
  f.put(older_name, R"({"version":1,"bootId":"b","savedAt":5,"project":"p1","panes":)" + panes + "}");
  f.put("zz-today.json", R"({"version":2,"bootId":"b","savedAt":5,"project":"p2","panes":)" + panes + "}");

  auto r = read_all(f.dir);
  ASSERT_EQ(r.groups.size(), 2u);
  const Group& older = r.groups[0];
  ASSERT_EQ(older.project, "p1");
  ASSERT_EQ(older.panes.size(), 3u);
  ASSERT_TRUE(older.panes[0].seat);
  // The grant's id has become the scope minted above. Members come in the table's order: the file
  // had the task's project before its id.
  EXPECT_EQ(json::to_json(*older.panes[0].seat),
            R"({"name":"w1","grant":{"toolsets":["git"],"projects":["p1"],"agent":"boss"},"forAgent":"boss",)"
            R"("coordinator":"lead","task":{"id":"t1","project":"p1"}})");
  // No such grant is in the store, so both lists are empty and the agent comes from "forAgent".
  // "note" was left out by older_seat.
  EXPECT_EQ(json::to_json(*older.panes[1].seat),
            R"({"name":"w2","grant":{"toolsets":[],"projects":[],"agent":"boss"},"forAgent":"boss"})");
  EXPECT_FALSE(older.panes[2].seat);
  // The older file's refusals: a mistyped seat text, a member given twice.
  std::vector<std::string> refused;
  for (const auto& e : r.refused) refused.push_back(e.file + " " + std::to_string(e.index) + " " + e.reason);
  // Two from the older file and four from today's, in the order of the file names and then of the
  // panes.
  ASSERT_EQ(refused.size(), 6u);
  EXPECT_NE(refused[0].find(older_name + " 2 seat.role: invalid type: integer `7`, expected a string"), std::string::npos)
      << refused[0];
  EXPECT_NE(refused[1].find(older_name + " 3 duplicate field `cwd`"), std::string::npos) << refused[1];
  // Today's file: every older seat refused, the pane without one kept.
  EXPECT_NE(refused[2].find("zz-today.json 0 seat.agent: unknown field `agent`"), std::string::npos) << refused[2];
  EXPECT_NE(refused[3].find("zz-today.json 1 seat.grant: invalid type: string \"gone\", expected struct GrantScope"),
            std::string::npos)
      << refused[3];
  ASSERT_EQ(r.groups[1].panes.size(), 1u);
  EXPECT_EQ(r.groups[1].panes[0].key, "k5");

  // Written back with the same terminals, the file is written again in
  // today's form, and reads as it was.
  Group again = older;
  again.version = kJournalVersion;
  // The terminals are equal, but the file on disk still says version 1, and that alone makes
  // write_group write. The second call finds version 2 and writes nothing.
  ASSERT_TRUE(write_group(f.dir, again).value());
  EXPECT_FALSE(write_group(f.dir, again).value());
  const std::string text = read_small_file(f.dir / older_name, 1 << 20).value();
  EXPECT_NE(text.find("\"version\": 2"), std::string::npos) << text;
  EXPECT_NE(text.find("\"grant\": {"), std::string::npos) << text;
  fs::remove(f.dir / "zz-today.json");
  auto back = read_all(f.dir);
  ASSERT_EQ(back.groups.size(), 1u);
  EXPECT_TRUE(back.refused.empty());
  EXPECT_EQ(back.groups[0].panes, older.panes);
  // The cached grants belong to a folder that is about to be removed.
  agent_grants::forget_cache();
}

TEST(JournalFiles, AtMostThreeArchivedCopiesOfOneName) {
  Folder f;
  // Each turn makes a new x.json and moves it away. The fourth call finds four copies and deletes
  // the oldest.
  for (int i = 0; i < 4; ++i) {
    f.put("x.json", "broken");
    ASSERT_TRUE(quarantine(f.dir / "x.json"));
    // Copies are named by the millisecond: two made in the same one would share a name, and fewer
    // than three could be left.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  auto names = f.names();
  EXPECT_EQ(names.size(), 3u);
  for (const auto& n : names) EXPECT_TRUE(n.starts_with("x.json.corrupt-")) << n;
  EXPECT_FALSE(quarantine(f.dir / "missing.json"));
}

TEST(JournalFiles, PruneRemovesOnlyThisProcesssOwnFilesOfGoneCheckouts) {
  Folder f;
  Group mine;
  mine.project = "gone";
  mine.panes = {pane("k1")};
  ASSERT_TRUE(write_group(f.dir, mine).value());
  Group kept = mine;
  kept.project = "kept";
  ASSERT_TRUE(write_group(f.dir, kept).value());
  const std::string stranger = file_stem("stranger", std::nullopt) + ".json";
  // It parses as a group and its stem is not among those kept, so only the missing note holds
  // prune back.
  f.put(stranger, render_group(mine));  // another process's file
  f.put("broken.json", "x");

  prune(f.dir, {file_stem("kept", std::nullopt)});
  auto names = f.names();
  EXPECT_EQ(names, (std::vector<std::string>{"broken.json", file_stem("kept", std::nullopt) + ".json", stranger}));

  // A file read at start counts as this process's.
  f.put("read-at-start.json", render_group(mine));
  (void)read_all(f.dir);
  // read_all noted the file under its name on disk, "read-at-start", which is not the stem its
  // project would give. prune goes by the name on disk too, so the two match.
  prune(f.dir, {file_stem("kept", std::nullopt)});
  names = f.names();
  EXPECT_EQ(std::find(names.begin(), names.end(), "read-at-start.json"), names.end());
}

}  // namespace
}  // namespace rez::session_journal
