#include "seats/session_journal/groups.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "seats/session_journal/history.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "terminals/hook_channel/registry.hpp"
#include "terminals/pty/pty.hpp"

#include <chrono>
#include <fstream>
#include <thread>

namespace rez::session_journal {
namespace {

namespace fs = std::filesystem;

pty::TerminalInfo terminal_groups(std::string id, std::int64_t started, std::optional<std::string> project,
                           std::optional<std::string> profile, std::optional<std::string> seat = std::nullopt) {
  pty::TerminalInfo t;
  t.id = std::move(id);
  t.started_at = started;
  t.project_id = std::move(project);
  t.profile = std::move(profile);
  t.cwd = "/work";
  if (seat) t.seat = SeatMeta{.name = *seat};
  return t;
}

// A terminal's seat goes into the journal whole: its name, its texts, its
// task, its grant's scope; a terminal without a seat, or whose seat has no
// name, holds none.
TEST(JournalGroups, ASeatsMetaKeepsItsTaskAndItsGrantsScope) {
  pty::TerminalInfo t = terminal_groups("t1", 1, "p1", "claude");
  EXPECT_FALSE(seat_meta(t));
  t.seat = SeatMeta{.name = "a1",
                    .role = "worker",
                    .grant = GrantScope{{"core"}, {"p1"}, "boss"},
                    .for_agent = "boss",
                    .coordinator = "lead",
                    .task = SeatTask{"t1", "p1"}};
  auto kept = seat_meta(t);
  ASSERT_TRUE(kept);
  EXPECT_EQ(json::to_json(*kept),
            R"({"name":"a1","role":"worker","grant":{"toolsets":["core"],"projects":["p1"],"agent":"boss"},)"
            R"("forAgent":"boss","coordinator":"lead","task":{"id":"t1","project":"p1"}})");
  EXPECT_EQ(restore_plan(t, 0, nullptr).seat, kept);
  t.seat->name.clear();
  EXPECT_FALSE(seat_meta(t));
  EXPECT_FALSE(restore_plan(t, 0, nullptr).seat);
}

// A seat as a version-1 journal held it (the terminal's description of the
// time) reads as a SeatMeta once older_seat has brought it forward: its name
// from "agent", a grant id turned into its scope, keys a seat does not have
// dropped; what still does not fit the record refuses the seat.
TEST(JournalGroups, AnOlderSeatReadsThroughOlderSeat) {
  struct Case {
    const char* seat;
    const char* read;  // the seat written again, or the start of the error
  } cases[] = {
      {R"({"name":"a1","role":"worker","task":{"project":"p1","id":"t1","x":1}})",
       R"({"name":"a1","role":"worker","task":{"id":"t1","project":"p1"}})"},
      {R"({"agent":"a1","coordinator":"lead","token":"secret","command":"x"})", R"({"name":"a1","coordinator":"lead"})"},
      // A grant the store does not hold: its agent is the one the seat was started for.
      {R"({"agent":"a1","grant":"gr-gone","forAgent":"boss","coordinator":"lead"})",
       R"({"name":"a1","grant":{"toolsets":[],"projects":[],"agent":"boss"},"forAgent":"boss","coordinator":"lead"})"},
      {R"({"agent":"a1","grant":""})", R"({"name":"a1"})"},
      {R"({"agent":"a1","grant":{"agent":"boss"}})", R"({"name":"a1","grant":{"toolsets":[],"projects":[],"agent":"boss"}})"},
      {R"({"agent":"a1","grant":{"agent":"boss","tokenHash":"x"}})", "grant.tokenHash: unknown field `tokenHash`"},
      {R"({"agent":"a1","task":{"project":"p1"}})", "task: missing field `id`"},
      {R"({"agent":"a1","tier":5})", "tier: invalid type: integer `5`"},
      {R"({"task":{"project":"p1","id":"t1"}})", "missing field `name`"},
      {R"({"name":7})", "name: invalid type: integer `7`"},
  };
  for (const auto& c : cases) {
    auto read = json::from_value<SeatMeta>(older_seat(*json::parse(c.seat)));
    const std::string got = read ? json::to_json(*read) : read.error().detail();
    EXPECT_TRUE(got.starts_with(c.read)) << c.seat << " gave " << got;
  }
}

TEST(JournalGroups, OnePanePerKeyPerCheckoutSortedByStem) {
  std::vector<pty::TerminalInfo> ts = {
      terminal_groups("t3", 30, "zeta", "shell"),
      terminal_groups("t1", 10, "alpha", "claude", "w1"),
      terminal_groups("t2", 20, "alpha", "codex", "w1"),  // the same seat, started later: it stays
      terminal_groups("t4", 40, std::nullopt, "shell"),    // no project
      terminal_groups("t5", 50, "alpha", std::nullopt),    // neither profile nor seat
      terminal_groups("t6", 5, "alpha", std::nullopt, "w2"),  // a seat without a profile
  };
  auto groups = collect_groups(ts);
  ASSERT_EQ(groups.size(), 3u);
  std::vector<std::string> stems;
  for (const auto& g : groups) stems.push_back(file_stem(g.group.project, g.group.worktree));
  EXPECT_TRUE(std::is_sorted(stems.begin(), stems.end()));

  const JournalGroup* alpha = nullptr;
  for (const auto& g : groups)
    if (g.group.project == "alpha") alpha = &g;
  ASSERT_TRUE(alpha);
  ASSERT_EQ(alpha->group.panes.size(), 2u);
  EXPECT_EQ(alpha->sources, (std::vector<std::string>{"t6", "t2"}));
  EXPECT_EQ(alpha->group.panes[0].profile, "shell");
  EXPECT_EQ(alpha->group.panes[0].slot, "dock");
  EXPECT_EQ(alpha->group.panes[0].order, 0u);
  EXPECT_EQ(alpha->group.panes[1].profile, "codex");
  EXPECT_EQ(alpha->group.panes[1].order, 1u);
  // The seat's meta keeps its name and known members, never anything else.
  const auto& seat = *alpha->group.panes[1].seat;
  EXPECT_EQ(seat.name, "w1");
  EXPECT_EQ(json::to_json(seat), R"({"name":"w1"})");
  EXPECT_EQ(alpha->group.panes[1].key, slug("seat-w1", 40) + "-" + short_hash("seat-w1"));

  bool no_project = false;
  for (const auto& g : groups) no_project |= g.group.project == "_";
  EXPECT_TRUE(no_project);
  for (const auto& g : groups) {
    EXPECT_TRUE(testing::matches(g.group.boot_id, "^[0-9a-f]+-[0-9a-f]{8}$")) << g.group.boot_id;
    EXPECT_EQ(g.group.boot_id, boot_id());
  }
}

// The agent session a pane carries: the lookup's for claude over the saved
// one, the saved one for other kinds; a profile that drives an agent asks
// the lookup alone. A terminal no longer in the registry is 80 by 24.
TEST(JournalGroups, TheAgentSessionAPaneCarries) {
  const SessionLookup newer = [](std::string_view kind, const std::string&, const std::optional<std::string>&,
                                 std::int64_t) { return std::optional<std::string>(std::string(kind) + "-newer"); };
  const SessionLookup none = [](std::string_view, const std::string&, const std::optional<std::string>&,
                                std::int64_t) { return std::optional<std::string>(); };
  struct Case {
    const char* name;
    std::optional<std::string> profile, kind, saved;
    const SessionLookup* lookup;
    std::optional<AgentInfo> want;
  } cases[] = {
      {"claude: the newer session wins", "claude", "claude", "old", &newer, AgentInfo{"claude", "claude-newer"}},
      {"claude: the saved one without a newer", "claude", "claude", "old", &none, AgentInfo{"claude", "old"}},
      {"codex keeps its saved id", "codex", "codex", "old", &newer, AgentInfo{"codex", "old"}},
      {"codex without one takes the lookup's", "codex", "codex", std::nullopt, &newer, AgentInfo{"codex", "codex-newer"}},
      {"an agent profile with no saved agent", "claude", std::nullopt, std::nullopt, &newer,
       AgentInfo{"claude", "claude-newer"}},
      {"a shell has none", std::nullopt, std::nullopt, std::nullopt, &newer, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = terminal_groups("gone-1", 5, "p1", c.profile);
    if (c.kind) t.agent = pty::AgentRef{*c.kind, c.saved};
    const Pane p = restore_plan(t, 3, *c.lookup);
    EXPECT_EQ(p.agent, c.want);
    EXPECT_EQ(p.profile, c.profile.value_or("shell"));
    EXPECT_EQ(p.order, 3u);
    EXPECT_EQ(p.cols, 80);
    EXPECT_EQ(p.rows, 24);
    EXPECT_FALSE(p.title);
    EXPECT_FALSE(p.live_cwd);
  }
}

// What Claude's hooks reported from a tab: its session, unless it was
// reported before the terminal started (an earlier terminal's).
TEST(JournalGroups, TheSessionClaudesHooksReportedFromTheTab) {
  hooks::clear_tables();
  hooks::put_binding(hooks::normal_folder("/work/p9"), "t7", hooks::TabSession{"t7", "/work/p9", "c-77", {}, {}, {}, 1000});
  EXPECT_EQ(reported_session("claude", "/work/p9/", "t7", 900), "c-77");
  EXPECT_EQ(reported_session("claude", "/work/p9", "t7", 1001), std::nullopt);
  EXPECT_EQ(reported_session("codex", "/work/p9", "t7", 900), std::nullopt);
  EXPECT_EQ(reported_session("claude", "/work/p9", std::nullopt, 900), std::nullopt);
  EXPECT_EQ(reported_session("claude", "/work/other", "t7", 900), std::nullopt);
  hooks::clear_tables();
}

TEST(JournalGroups, CarriedPanesLastThreeRestoresAndLeaveWhenTheirTerminalIsBack) {
  const fs::path folder = "/journal-carry-test";
  Pane waiting;
  waiting.key = "seat-w9";
  waiting.profile = "claude";
  waiting.cwd = "/work";
  waiting.carried = 2;
  carry_pane(folder, "p9", std::nullopt, waiting);
  Pane spent = waiting;
  spent.key = "seat-w8";
  spent.carried = 3;
  carry_pane(folder, "p9", std::nullopt, spent);  // carried three times: dropped

  std::vector<JournalGroup> groups;
  merge_carried("/another-folder", groups);
  EXPECT_TRUE(groups.empty());
  merge_carried(folder, groups);
  ASSERT_EQ(groups.size(), 1u);  // its checkout has no live terminal: a group of its own
  EXPECT_EQ(groups[0].group.project, "p9");
  EXPECT_TRUE(groups[0].sources.empty());
  ASSERT_EQ(groups[0].group.panes.size(), 1u);
  EXPECT_EQ(groups[0].group.panes[0].carried.value_or(0), 3u);

  // Its terminal came back under the same key: it leaves the list.
  std::vector<JournalGroup> live(1);
  live[0].group.project = "p9";
  live[0].group.panes = {waiting};
  live[0].group.panes[0].carried.reset();
  live[0].sources = {"t1"};
  merge_carried(folder, live);
  ASSERT_EQ(live[0].group.panes.size(), 1u);
  std::vector<JournalGroup> later;
  merge_carried(folder, later);
  EXPECT_TRUE(later.empty());
}

TEST(JournalGroups, AnUnchangedRoundWritesNothingAndAGoneCheckoutIsPruned) {
  const fs::path folder = fs::temp_directory_path() / ("journal-rounds-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  WriteCache cache;
  std::vector<pty::TerminalInfo> ts = {terminal_groups("t1", 1, "p1", "claude", "w3"), terminal_groups("t2", 2, "p2", "shell")};
  auto r = write_all(folder, cache, collect_groups(ts));
  EXPECT_EQ(r.files, 2u);
  EXPECT_EQ(r.written, 2u);
  EXPECT_EQ(last_write_count().load(), 2u);
  const fs::path p1 = folder / (file_stem("p1", std::nullopt) + ".json");
  const auto mtime = fs::last_write_time(p1);

  r = write_all(folder, cache, collect_groups(ts));
  EXPECT_EQ(r.written, 0u);
  EXPECT_EQ(fs::last_write_time(p1), mtime);

  // A file changed behind the writer's back is checked again, not trusted.
  fs::remove(p1);
  r = write_all(folder, cache, collect_groups(ts));
  EXPECT_EQ(r.written, 1u);

  ts.pop_back();
  r = write_all(folder, cache, collect_groups(ts));
  EXPECT_EQ(r.files, 1u);
  EXPECT_FALSE(fs::exists(folder / (file_stem("p2", std::nullopt) + ".json")));
  EXPECT_TRUE(fs::exists(p1));
  fs::remove_all(folder);
}

// A real terminal whose screen is journaled with its history.
TEST(JournalHistories, AScreenIsKeptWhenItChangedAndDroppedOnceWhenTheSwitchGoesOff) {
  rez::testing::TempDir d;
  const fs::path folder = d / "sessions";
  pty::SpawnSpec spec;
  spec.program = "sh";
  spec.args = {"-c", "printf 'hello-history\\n'; sleep 30"};
  spec.cwd = d.path().string();
  spec.project_id = "p1";
  spec.profile = "shell";
  spec.cols = 100;
  ASSERT_TRUE(pty::spawn_terminal("jh-1", spec, false));
  struct Close {
    ~Close() { pty::close_terminal("jh-1"); }
  } close;
  const auto shown = [] {
    auto l = pty::read_lines("jh-1", 100, true);
    return l && std::any_of(l->lines.begin(), l->lines.end(), [](const std::string& s) { return s == "hello-history"; });
  };
  for (int i = 0; i < 100 && !shown(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(shown());
  const auto groups = collect_groups(std::vector<pty::TerminalInfo>{*pty::terminal_info("jh-1")});
  ASSERT_EQ(groups.size(), 1u);
  const std::string stem = file_stem("p1", std::nullopt);
  const std::string key = groups[0].group.panes[0].key;
  const fs::path file = session_history::file_path(folder, stem, key);

  WriteCache cache;
  auto r = write_all(folder, cache, groups, Histories::Keep);
  EXPECT_EQ(r.histories, 1u);
  EXPECT_EQ(r.bytes, fs::file_size(file));
  auto saved = session_history::read(folder, stem, key);
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->text.find("hello-history\r\n"), std::string::npos);
  EXPECT_EQ(saved->cols, 100);  // the terminal's own size
  // An unchanged screen is not written again; unknown settings touch nothing.
  EXPECT_EQ(write_all(folder, cache, groups, Histories::Keep).histories, 0u);
  EXPECT_EQ(write_all(folder, cache, groups, Histories::Unknown).histories, 0u);
  EXPECT_TRUE(fs::exists(file));
  // Off: every history goes, once; on again, they are written again.
  write_all(folder, cache, groups, Histories::Off);
  EXPECT_FALSE(fs::exists(file));
  session_history::HistorySnapshot other{"x\r\n", 1, 80, 24};
  ASSERT_TRUE(session_history::write(folder, "q", "k", other, 1));
  write_all(folder, cache, groups, Histories::Off);
  EXPECT_TRUE(fs::exists(session_history::file_path(folder, "q", "k")));  // dropped once per switch-off
  EXPECT_EQ(write_all(folder, cache, groups, Histories::Keep).histories, 1u);
  EXPECT_TRUE(fs::exists(file));

  // A gone checkout's histories go with its file; another process's stay.
  r = write_all(folder, cache, {}, Histories::Keep);
  EXPECT_FALSE(fs::exists(session_history::folder_path(folder, stem)));
  EXPECT_TRUE(fs::exists(session_history::file_path(folder, "q", "k")));
}

}  // namespace
}  // namespace rez::session_journal
