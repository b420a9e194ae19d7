/*
 * Checks the registry below the hook intake: how entries go stale and are pruned, the ring of
 * events, the queries by tab, folder and session, and the contract of update_entry. Entries are
 * put in through update_entry with chosen times, so an age limit can be tested to the millisecond
 * on a manual clock. The remaining tests cover what the registry reads from disk: transcripts that
 * end in an interruption, small JSON files and the saved tables. Files that are not plain ones,
 * such as a FIFO, must be refused without blocking.
 */
#include "terminals/hook_channel/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "terminals/hook_channel/small_file.hpp"
#include "terminals/hook_channel/store.hpp"
#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::hooks {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr const char* kRegistryS = "11111111-2222-3333-4444-555555555555";

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { clear_tables(); }
  void TearDown() override { clear_tables(); }
  clock::ManualClock clk{kNow};
};

// An entry last heard of at the given time and still working, which is the state that staleness
// and transcript interruptions act on.
StatusEntry working(std::int64_t at) {
  auto e = new_status_entry("/w", kRegistryS, at);
  e.status = AgentStatus::Working;
  return e;
}

TEST_F(Registry, Staleness) {
  // Silent exactly 30 minutes: still working; one more millisecond: idle and stale.
  auto e = apply_staleness(working(kNow - kStaleMs), kNow);
  EXPECT_EQ(e.status, AgentStatus::Working);
  EXPECT_FALSE(e.stale);
  e = apply_staleness(working(kNow - kStaleMs - 1), kNow);
  EXPECT_EQ(e.status, AgentStatus::Idle);
  EXPECT_TRUE(e.stale);

  // A done session never goes stale, but its old working sub-agents end.
  auto done = working(kNow - 2 * kStaleMs);
  // The session has been silent for an hour, twice the limit, so what keeps it from going stale is
  // its status alone.
  done.status = AgentStatus::Done;
  // The last value is the time the sub-agent was last heard of. "old" lies one millisecond past
  // the limit and ends; "new" lies exactly on it and goes on working.
  done.subagents.push_back({"old", {}, {}, SubagentState::Working, {}, 0, kNow - kStaleMs - 1});
  done.subagents.push_back({"new", {}, {}, SubagentState::Working, {}, 0, kNow - kStaleMs});
  e = apply_staleness(done, kNow);
  EXPECT_EQ(e.status, AgentStatus::Done);
  EXPECT_FALSE(e.stale);
  EXPECT_EQ(e.subagents[0].state, SubagentState::Done);
  EXPECT_EQ(e.subagents[1].state, SubagentState::Working);

  // A recent sub-agent keeps its session awake; extreme times do not overflow.
  auto busy = working(kNow - 3 * kStaleMs);
  // The session itself has been silent for 90 minutes, but its working sub-agent was heard of 5 ms
  // ago, and the later of the two counts.
  busy.subagents.push_back({"s", {}, {}, SubagentState::Working, {}, 0, kNow - 5});
  EXPECT_FALSE(apply_staleness(busy, kNow).stale);
  // The distance between these two times does not fit into 64 bits, so a plain subtraction would
  // be signed overflow, which C++ leaves undefined.
  EXPECT_TRUE(apply_staleness(working(INT64_MIN), INT64_MAX).stale);
}

TEST_F(Registry, Pruning) {
  // Writes an entry whose update is stamped with its own time, in the past where needed. The
  // change ignores the current entry and returns a fresh one.
  auto put = [](std::string cwd, std::string session, std::optional<std::string> tab, std::int64_t at, bool ended) {
    update_entry({cwd, session}, at, [&](const std::optional<StatusEntry>&) {
      auto e = new_status_entry(cwd, session, at);
      e.tab_id = tab;
      e.ended = ended;
      return std::optional<StatusEntry>(e);
    });
  };
  // The pairs sit on both sides of a limit. An ended session is kept for 300,000 ms, five minutes,
  // and one that has not ended for 604,800,000 ms, seven days; an age exactly at the limit stays,
  // one millisecond more goes.
  put("/a", "ended-recent", std::nullopt, kNow - 300'000, true);
  put("/a", "ended-old", "t9", kNow - 300'001, true);
  put("/b", "week", "t1", kNow - 604'800'000, false);
  put("/b", "older", "t2", kNow - 604'800'001, false);
  // The result tells whether something was removed, so the second call further down, with nothing
  // left to remove, gives false.
  EXPECT_TRUE(prune_registry(kNow));
  auto names = [] {
    std::vector<std::string> out;
    const auto tables = snapshot();
    for (const auto& e : tables.entries) out.push_back(e.session_id);
    // Sorted so that the comparison does not depend on the order in which the tables hold their
    // entries.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"ended-recent", "week"}));
  EXPECT_FALSE(prune_registry(kNow));

  // Five sessions of one folder and tab keep the three newest; five tabs keep all.
  clear_tables();
  // The later ones have the later times, so s0 and s1 are the two that go. No call of
  // prune_registry is made: the limit holds after the updates themselves. The /d sessions have a
  // tab each and do not count against one another.
  for (int i = 0; i < 5; ++i) put("/c", "s" + std::to_string(i), "t", kNow + i, false);
  for (int i = 0; i < 5; ++i) put("/d", "u" + std::to_string(i), "t" + std::to_string(i), kNow + i, false);
  auto left = names();
  EXPECT_EQ(left, (std::vector<std::string>{"s2", "s3", "s4", "u0", "u1", "u2", "u3", "u4"}));
}

TEST_F(Registry, EventRing) {
  EXPECT_EQ(events_since(0).first, 0u);
  EXPECT_TRUE(events_since(0).second.empty());
  // The 0 is a placeholder: the ring numbers the events itself, from 1 to 250.
  for (int i = 0; i < 250; ++i) push_event(LeadStatusEvent{0, kNow, EventKind::Done, "/w", kRegistryS, {}, {}, {}});
  auto [seq, evs] = events_since(0);
  EXPECT_EQ(seq, 250u);
  ASSERT_EQ(evs.size(), 200u);
  // The ring holds 200 events, so of 250 the first 50 are gone and the oldest left is 51. The
  // returned number still says 250, which lets a reader notice the gap.
  EXPECT_EQ(evs.front().seq, 51u);
  EXPECT_EQ(events_since(250).second.size(), 0u);
  // A reader can hold a number higher than the ring has reached, for instance from before a
  // restart. It gets the real last number, 250, and can go on from there.
  EXPECT_EQ(events_since(900).first, 250u);
  // Events 248, 249 and 250: the number asked from is not included.
  EXPECT_EQ(events_since(247).second.size(), 3u);
}

TEST_F(Registry, Queries) {
  auto put = [](std::string cwd, std::string session, std::optional<std::string> tab,
                std::optional<std::string> title, std::int64_t at, bool ended = false) {
    update_entry({cwd, session}, at, [&](const std::optional<StatusEntry>&) {
      auto e = new_status_entry(cwd, session, at);
      e.tab_id = tab;
      e.title = title;
      e.ended = ended;
      e.status = AgentStatus::Done;
      return std::optional<StatusEntry>(e);
    });
  };
  const std::string s1 = "11111111-2222-3333-4444-000000000001", s2 = "11111111-2222-3333-4444-000000000002",
                    s3 = "11111111-2222-3333-4444-000000000003";
  // One entry for each reason to be passed over: an older session in the same tab, an ended one,
  // an id that is not a UUID and one without a title. That leaves s2 as the answer for the folder.
  put("/p", s1, "t1", "one", kNow - 30);
  put("/p", s2, "t1", "two", kNow - 20);
  put("/p", s3, "t2", "three", kNow - 10, true);  // ended
  put("/p", "not-a-uuid", "t3", "four", kNow);
  put("/p", "11111111-2222-3333-4444-000000000005", "t4", std::nullopt, kNow);  // no title

  EXPECT_EQ(latest_for_tab("/p/", "t1", true)->session_id, s2);
  // The entries are stored as Done; with the last argument false the tab that gave s2 a line
  // earlier gives nothing.
  EXPECT_FALSE(latest_for_tab("/p/", "t1", false));
  EXPECT_FALSE(latest_for_tab("/p", "t2", true));
  EXPECT_FALSE(latest_for_tab("/p", "t3", true));
  // Asking by session id has no such conditions: the id that is no UUID is found here, though its
  // tab gave nothing.
  EXPECT_EQ(latest_for_session("not-a-uuid")->title, "four");
  // Two trailing slashes still name the folder /p. t1 contributes its newest session only, so s1
  // does not appear beside s2.
  auto in = sessions_in_folder("/p//");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].session_id, s2);

  EXPECT_EQ(status_for_tab("/p/", "t1")->session_id, s2);
  EXPECT_FALSE(status_for_tab("/p", "t2"));  // ended
}

TEST_F(Registry, SweepRunsOncePerMinute) {
  update_entry({"/p", kRegistryS}, kNow, [&](const std::optional<StatusEntry>&) {
    auto e = new_status_entry("/p", kRegistryS, kNow);
    e.ended = true;
    return std::optional<StatusEntry>(e);
  });
  // This query also sweeps when a sweep is due. The entry has ended but is 0 ms old, so it is
  // kept.
  EXPECT_EQ(known_sessions().size(), 1u);
  // One millisecond past the five minutes an ended session is kept, and well past the minute
  // between sweeps, so both conditions for its removal are met.
  clk.advance(300'001);
  // The first sweep ran at kNow: the next one is due a minute later.
  EXPECT_EQ(known_sessions().size(), 0u);
  // The time handed over is 400 s back, so for update_entry the entry is brand new, while by the
  // clock it is already older than the 300 s an ended session is kept.
  update_entry({"/p", kRegistryS}, clk.now() - 400'000, [&](const std::optional<StatusEntry>&) {
    auto e = new_status_entry("/p", kRegistryS, clk.now() - 400'000);
    e.ended = true;
    return std::optional<StatusEntry>(e);
  });
  // update_entry pruned at the time it was given: the entry stays; the sweep
  // just ran, so it stays until a minute has passed.
  EXPECT_EQ(known_sessions().size(), 1u);
  clk.advance(59'999);
  EXPECT_EQ(known_sessions().size(), 1u);
  // Completes 60,000 ms since the last sweep: a sweep is due at exactly one minute, not after it.
  clk.advance(1);
  EXPECT_EQ(known_sessions().size(), 0u);
}

TEST_F(Registry, AChangeThatDeclinesOrFailsLeavesTheEntryAsItWas) {
  // The title, the tab and the pending task give the comparisons something to miss if the entry
  // were moved out for the change and not put back whole.
  auto stored = working(kNow);
  stored.title = "kept";
  stored.tab_id = "t1";
  stored.pending.push_back({"a task", "general"});
  // The change receives the current entry, or none for a session not yet known, and returns the
  // one to store. Returning none declines, and update_entry then reports false.
  ASSERT_TRUE(update_entry({"/w", kRegistryS}, kNow, [&](const std::optional<StatusEntry>& current) {
    EXPECT_FALSE(current);
    return std::optional<StatusEntry>(stored);
  }));
  // Reads the stored entry through a change that declines, so it sees what the next real change
  // would be given, pending tasks included.
  const auto seen = [&] {
    std::optional<StatusEntry> out;
    (void)update_entry({"/w", kRegistryS}, kNow, [&](const std::optional<StatusEntry>& current) {
      out = current;
      return std::optional<StatusEntry>();
    });
    return out;
  };
  // Declined: the change saw the whole entry, and the next one sees it too.
  std::optional<StatusEntry> declined_saw;
  EXPECT_FALSE(update_entry({"/w", kRegistryS}, kNow, [&](const std::optional<StatusEntry>& current) {
    declined_saw = current;
    return std::optional<StatusEntry>();
  }));
  EXPECT_EQ(declined_saw, stored);
  EXPECT_EQ(seen(), stored);
  // Failed: the same.
  EXPECT_THROW(update_entry({"/w", kRegistryS}, kNow,
                            [&](const std::optional<StatusEntry>&) -> std::optional<StatusEntry> {
                              throw std::runtime_error("no");
                            }),
               std::runtime_error);
  // Besides the unchanged entry this shows that the registry can still be used after a change has
  // thrown.
  EXPECT_EQ(seen(), stored);
  EXPECT_EQ(latest_for_session(kRegistryS)->title, "kept");
  // A change made from it replaces it; a declined one for a session never
  // seen stores nothing.
  ASSERT_TRUE(update_entry({"/w", kRegistryS}, kNow, [&](const std::optional<StatusEntry>& current) {
    // The entry is known to be there from the steps above, so current can be read without a test.
    auto e = *current;
    e.title = "changed";
    return std::optional<StatusEntry>(e);
  }));
  EXPECT_EQ(seen()->title, "changed");
  const std::string other = "11111111-2222-3333-4444-000000000009";
  EXPECT_FALSE(update_entry({"/w", other}, kNow, [&](const std::optional<StatusEntry>&) {
    return std::optional<StatusEntry>();
  }));
  EXPECT_FALSE(latest_for_session(other));
}

// One transcript line as JSON. The text is pasted in unescaped, so it must hold no quotes,
// backslashes or line breaks.
std::string user_line(const std::string& text, const std::string& ts) {
  return R"({"type":"user","timestamp":")" + ts + R"(","message":{"content":[{"type":"text","text":")" + text +
         R"("}]}})";
}

TEST(HookTranscript, InterruptedLines) {
  // 1,700,000,000 seconds after 1970 is 22:13:20 on this day, and the .500 adds the last 500 ms of
  // the expected value.
  const std::string stamp = "2023-11-14T22:13:20.500Z";  // 1700000000500
  // The last line that can be read decides. "not json" is skipped and the interruption before it
  // still counts, but an assistant line after it cancels it. The words may have blanks before
  // them, and without a readable timestamp they do not count.
  struct Case {
    std::string text;
    bool interrupted;
  } cases[] = {
      {user_line("  [Request interrupted by user]", stamp) + "\nnot json\n", true},
      {user_line("[Request interrupted by user for tool use]", stamp), true},
      {user_line("[Request interrupted by user]", stamp) + "\n" + R"({"type":"assistant"})", false},
      {user_line("go on", stamp), false},
      {user_line("[Request interrupted by user]", "yesterday"), false},
      {R"({"type":"summary"})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto [i, at] = transcript_interrupted(c.text);
    EXPECT_EQ(i, c.interrupted) << c.text;
    // The time has a meaning only beside a true, so it is not compared for the other cases.
    if (c.interrupted) EXPECT_EQ(at, 1'700'000'000'500);
  }
}

TEST_F(Registry, TranscriptInterruption) {
  rez::testing::TempDir d;
  const auto path = d / "t.jsonl";
  const std::int64_t at = 1'700'000'000'500;
  rez::testing::write_file(path, user_line("[Request interrupted by user]", "2023-11-14T22:13:20.500Z") + "\n");
  // The update lies exactly 3 s after the interruption, the widest gap still taken as the same
  // turn; 3,001 ms below is too much.
  auto e = working(at + 3000);
  e.tool = "Bash";
  e.transcript_path = path.string();
  auto r = apply_transcript_interrupt(e);
  EXPECT_EQ(r.status, AgentStatus::Done);
  EXPECT_TRUE(r.interrupted);
  EXPECT_EQ(r.tool, std::nullopt);
  // The entry turns done and interrupted and loses its tool, but keeps its time: reading a
  // transcript is no sign of life from the session.
  EXPECT_EQ(r.updated_at, at + 3000);

  // More than 3 s before the last update: a later turn; a folder, a FIFO,
  // an ended session: unchanged.
  e.updated_at = at + 3001;
  EXPECT_EQ(apply_transcript_interrupt(e), e);
  // Updated at the moment of the interruption itself, so the time window cannot be what leaves
  // this entry unchanged; the same goes for the FIFO below.
  auto folder = working(at);
  folder.transcript_path = d.path().string();
  EXPECT_EQ(apply_transcript_interrupt(folder), folder);
  const auto fifo = d / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = working(at);
  piped.transcript_path = fifo.string();
  // Opening a FIFO for reading blocks while nobody writes to it, so the call runs on a thread of
  // its own and has to answer within 5 s.
  auto f = std::async(std::launch::async, [&] { return apply_transcript_interrupt(piped); });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), piped);

  // A long transcript is read from its last 256 KiB, from the first whole line.
  const auto big = d / "big.jsonl";
  // 300,000 bytes are more than the 262,144 read from the end, so reading starts in the middle of
  // the x's. That broken line must be dropped, and the interruption follows as the first whole
  // one.
  std::string text(300'000, 'x');
  text += "\n" + user_line("[Request interrupted by user]", "2023-11-14T22:13:20.500Z") + "\n";
  rez::testing::write_file(big, text);
  auto b = working(at);
  b.transcript_path = big.string();
  EXPECT_TRUE(apply_transcript_interrupt(b).interrupted);
}

TEST(HookSmallFiles, RefuseWhatIsNotAPlainFile) {
  rez::testing::TempDir d;
  rez::testing::write_file(d / "ok.json", R"({"a":1})");
  EXPECT_TRUE(jsonfile::read_small(d / "ok.json"));
  std::filesystem::create_symlink(d / "ok.json", d / "link.json");
  // The link's target was read a moment ago, so it is the link itself that is refused.
  EXPECT_FALSE(jsonfile::read_small(d / "link.json"));
  EXPECT_FALSE(jsonfile::read_small(d.path()));
  EXPECT_FALSE(jsonfile::read_small(d / "missing.json"));
  // Valid JSON of 3 MiB, nearly all blanks, so its size is the one thing that can refuse it.
  rez::testing::write_file(d / "big.json", "[" + std::string(3u << 20, ' ') + "]");
  EXPECT_FALSE(jsonfile::read_small(d / "big.json"));
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  auto f = std::async(std::launch::async, [&] { return jsonfile::read_small(d / "fifo"); });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(f.get());

  // The saved tables and the endpoint token are read the same way: a FIFO in
  // their place holds nobody up.
  const auto hooks = d / "hooks";
  std::filesystem::create_directories(hooks);
  ASSERT_EQ(::mkfifo((hooks / "last-status.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((hooks / "endpoint.json").c_str(), 0600), 0);
  // Points the store at the folder with the two FIFOs. It is unset at the end so that later tests
  // of the process do not look there.
  rez::env::set_process("REZ_AGENT_HOOKS_DIR", hooks.c_str());
  auto g = std::async(std::launch::async, [&] {
    load_status();
    return read_endpoint_token(endpoint_path());
  });
  ASSERT_EQ(g.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(g.get());
  rez::env::unset_process("REZ_AGENT_HOOKS_DIR");
}

// The saved tables' two forms and what refuses them; an entry leaves out
// what it does not have and always carries its subagents.
TEST(HookStore, ReadsTheCurrentAndTheEarlierForm) {
  const std::string entry = "{\"status\":\"idle\",\"updated_at\":1,\"session_id\":\"s\",\"cwd\":\"/w\"}";
  // The same message stands for the refused cases below, whether the text is cut off, lacks a
  // member or repeats one: neither form matched, and the text does not say why.
  const std::string refused = "data did not match any variant of untagged enum StoreFileOnDisk";
  // The version's value is not checked, as the accepted 9 shows, and an unknown member is passed
  // over, but a version given twice is refused.
  const struct {
    std::string text;
    int entries;  // -1: refused
    int tabs;
  } cases[] = {
      {"[" + entry + "," + entry + "]", 2, 0},
      {"{\"version\":2,\"entries\":[" + entry + "]}", 1, 0},
      {"{\"version\":9,\"entries\":[],\"tab_sessions\":[{\"tabId\":\"t\",\"cwd\":\"/w\",\"sessionId\":\"s\","
       "\"lastSeen\":3}],\"other\":true}",
       0, 1},
      {"{\"entries\":[]}", -1, 0},
      {"{\"version\":2}", -1, 0},
      {"{\"version\":2,\"version\":2,\"entries\":[]}", -1, 0},
      {"[{\"status\":\"idle\"}]", -1, 0},
      {"{\"entries\": [", -1, 0},
  };
  for (const auto& c : cases) {
    auto got = read_saved_tables(c.text);
    // The negative mark has to be dealt with before the casts below, where -1 would become a huge
    // count.
    if (c.entries < 0) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message, refused) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    EXPECT_EQ(got->entries.size(), static_cast<std::size_t>(c.entries)) << c.text;
    EXPECT_EQ(got->tab_sessions.size(), static_cast<std::size_t>(c.tabs)) << c.text;
  }

  SavedTables t;
  // The tables read here are a temporary; the entry is copied out before the statement ends and
  // they go.
  t.entries.push_back(*read_saved_tables("[" + entry + "]")->entries.begin());
  const std::string text = json::write_pretty(json::to_value(t));
  // The text opens with a brace and a newline at index 1. Searching from 2 finds the end of the
  // version line, and the + 1 keeps that newline in the comparison.
  EXPECT_EQ(text.substr(0, text.find('\n', 2) + 1), "{\n  \"version\": 2,\n");
  // The four required members come first, then the flags and the empty subagents list; the title,
  // tab and tool it lacks do not appear.
  EXPECT_EQ(json::write(json::to_value(t.entries[0])),
            "{\"status\":\"idle\",\"updated_at\":1,\"session_id\":\"s\",\"cwd\":\"/w\",\"interrupted\":false,"
            "\"ended\":false,\"subagents\":[],\"stale\":false}");
  // The current form's own messages name it.
  EXPECT_EQ(json::read<SavedTables>("[2]").error().text(),
            "invalid length 1, expected struct StoreFileV2 with 3 elements at line 1 column 3");
}

}  // namespace
}  // namespace rez::hooks
