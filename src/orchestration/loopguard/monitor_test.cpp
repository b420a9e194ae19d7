#include "orchestration/loopguard/monitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <thread>

#include "orchestration/loopguard/files.hpp"
#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"

namespace rez {
namespace {

namespace lg = loopguard;

struct MonitorGuard {
  testing::TempDir dir;
  std::string was;
  std::vector<std::function<void()>> jobs;
  std::vector<std::string> posted;
  bool hand_over = false;  // observe takes the observation over
  std::string answer = R"({"stuck":true,"confidence":0.9,"reason":"loops","redirect":"try x"})";
  lg::Services services;
  MonitorGuard(const char* mode) {
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) was = v;
    rez::env::set_process("XDG_CONFIG_HOME", dir.path().c_str());
    rez::env::set_process("REZ_ECONOMY_LOOPGUARD", mode);
    lg::forget_settings_cache();
    {
      auto& g = lg::state_lock();
      std::lock_guard lk(g.m);
      g.state = {};
    }
    services.spawn = [this](std::function<void()> f) { jobs.push_back(std::move(f)); };
    services.ask = [this](const lg::JudgeAsk&) -> Result<lg::JudgeAnswer> {
      return lg::JudgeAnswer{answer, "claude-haiku", 0.001};
    };
    services.post = [this](const lg::TurnState& t, const std::string& text) -> Result<std::pair<std::string, bool>> {
      posted.push_back(text);
      return std::pair<std::string, bool>{"p1/q" + std::to_string(t.n), posted.size() > 1};
    };
  }
  ~MonitorGuard() {
    rez::env::set_process("XDG_CONFIG_HOME", was.c_str());
    rez::env::unset_process("REZ_ECONOMY_LOOPGUARD");
  }
  void run_jobs() {
    auto js = std::move(jobs);
    jobs.clear();
    for (auto& j : js) j();
  }
  std::optional<std::string> step(lg::Kind kind, std::string tool = "Read", bool failed = false, std::string what = "a",
                                  std::string error = "") {
    auto o = lg::new_observation("sess-1234567890", dir.path().string(), "x", kind);
    o.tool = std::move(tool);
    o.failed = failed;
    o.what = std::move(what);
    o.error = std::move(error);
    const lg::TurnContext cx{std::string("seat-a"), std::nullopt, std::nullopt, std::nullopt};
    if (hand_over) return lg::observe(std::move(o), cx, services);
    return lg::observe(o, cx, services);
  }
  lg::TurnState turn() {
    auto& g = lg::state_lock();
    std::lock_guard lk(g.m);
    return g.state.turns.at("sess-1234567890");
  }
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (auto& v : lg::read_journal(300)) out.insert(out.begin(), v.find("action")->as_string());
    return out;
  }
  void good_turns(int n, int calls) {
    for (int i = 0; i < n; ++i) {
      step(lg::Kind::Prompt);
      for (int k = 0; k < calls; ++k) step(lg::Kind::Tool);
      step(lg::Kind::Stop);
    }
  }
};

// The book on disk is the whole state's text however the state got there:
// turns opened, changed, judged, ended and pushed out by newer ones, the
// envelopes learnt, keys that need escaping.
TEST(LoopGuardMonitor, TheSavedBookIsTheWholeStatesText) {
  MonitorGuard g("propose");
  const lg::TurnContext cx{std::string("seat-a"), std::nullopt, std::nullopt, std::nullopt};
  auto on_disk = [] { return testing::read_file(lg::turns_path()); };
  auto state = [] {
    auto& s = lg::state_lock();
    std::lock_guard lk(s.m);
    return json::to_json(s.state);
  };
  auto session = [](int n) { return "sess-\"" + std::to_string(n) + "\u00e9"; };
  // More sessions than the turns kept, in three folders.
  for (int n = 0; n < 70; ++n) {
    const std::string cwd = (g.dir.path() / ("work-" + std::to_string(n % 3))).string();
    lg::observe(lg::new_observation(session(n), cwd, "x", lg::Kind::Prompt), cx, g.services);
    for (int k = 0; k < 2; ++k) {
      auto o = lg::new_observation(session(n), cwd, "x", lg::Kind::Tool);
      o.tool = "Bash";
      o.what = "make";
      o.failed = k == 1;
      o.error = "boom";
      lg::observe(o, cx, g.services);
    }
    lg::observe(lg::new_observation(session(n), cwd, "x", lg::Kind::Stop), cx, g.services);
    ASSERT_EQ(on_disk(), state()) << "after session " << n;
  }
  // A judge's verdict changes a turn outside any hook event of its own; the
  // next save, for another session's end, takes it.
  g.step(lg::Kind::Prompt);
  for (int i = 0; i < 6; ++i) g.step(lg::Kind::Tool, "Bash", true, "cargo build", "error");
  ASSERT_EQ(g.jobs.size(), 1u);
  g.run_jobs();
  ASSERT_TRUE(g.turn().verdict);
  lg::observe(lg::new_observation(session(69), g.dir.path().string(), "x", lg::Kind::Stop), cx, g.services);
  EXPECT_EQ(on_disk(), state());
  lg::observe(lg::new_observation(session(68), g.dir.path().string(), "x", lg::Kind::SessionEnd), cx, g.services);
  EXPECT_EQ(on_disk(), state());
  EXPECT_EQ(state().find(session(68)), std::string::npos);
  // Turns dropped without their mark (the state emptied whole), then as
  // many marked ones as before: the next save still writes the state.
  std::size_t before = 0;
  {
    auto& s = lg::state_lock();
    std::lock_guard lk(s.m);
    before = s.state.turns.size();
    s.state.turns.clear();
  }
  for (std::size_t n = 0; n < before; ++n)
    lg::observe(lg::new_observation("later-" + std::to_string(n), g.dir.path().string(), "x", lg::Kind::Prompt), cx,
                g.services);
  lg::observe(lg::new_observation("later-0", g.dir.path().string(), "x", lg::Kind::Stop), cx, g.services);
  EXPECT_EQ(on_disk(), state());
  EXPECT_EQ(state().find(session(67)), std::string::npos);
}

TEST(LoopGuardMonitor, OffChangesNothing) {
  MonitorGuard g("off");
  EXPECT_FALSE(g.step(lg::Kind::Tool));
  auto& s = lg::state_lock();
  std::lock_guard lk(s.m);
  EXPECT_TRUE(s.state.turns.empty());
  EXPECT_FALSE(std::filesystem::exists(lg::turns_path()));
}

// Turns of many sessions ending at once: when a turn's end is answered,
// the state on disk holds that turn, whichever caller's write took it.
// Each session works in a folder of its own, so the envelope its turns are
// measured against is its own: sharing one, a session's longer turns would
// be stopped by the backstop against the others' first short ones (and not
// learnt), depending on how the threads ran.
TEST(LoopGuardMonitor, ATurnThatEndsIsOnDiskOnceItsEndIsAnswered) {
  MonitorGuard g("propose");
  constexpr int kSessions = 32, kTurns = 6;
  const lg::TurnContext cx{std::string("seat-a"), std::nullopt, std::nullopt, std::nullopt};
  std::vector<std::string> missing[kSessions];
  std::vector<std::thread> sessions;
  for (int n = 0; n < kSessions; ++n)
    sessions.emplace_back([&, n] {
      const std::string id = "sess-" + std::to_string(1000000000 + n);
      const std::string cwd = (g.dir.path() / ("work-" + std::to_string(n))).string();
      for (int turn = 1; turn <= kTurns; ++turn) {
        lg::observe(lg::new_observation(id, cwd, "x", lg::Kind::Prompt), cx, g.services);
        for (int k = 0; k < turn; ++k) {
          auto o = lg::new_observation(id, cwd, "x", lg::Kind::Tool);
          o.tool = "Read";
          o.what = "f" + std::to_string(k);
          lg::observe(o, cx, g.services);
        }
        lg::observe(lg::new_observation(id, cwd, "x", lg::Kind::Stop), cx, g.services);
        // Read back at once: this turn's calls are there, and its end.
        auto text = testing::read_file(lg::turns_path());
        auto v = json::parse(text);
        const json::Value* turns = v && v->is_object() ? v->find("turns") : nullptr;
        const json::Value* mine = turns && turns->is_object() ? turns->find(id) : nullptr;
        const json::Value* calls = mine && mine->is_object() ? mine->find("calls") : nullptr;
        const bool right = calls && calls->is_integer() &&
                           (calls->kind() == json::Kind::Uint ? calls->as_uint() == static_cast<std::uint64_t>(turn)
                                                                      : calls->as_int() == turn);
        // The end's own mark: the turn's calls are learnt.
        const json::Value* learnt = mine && mine->is_object() ? mine->find("recorded") : nullptr;
        if (!right || !learnt || !learnt->is_bool() || !learnt->as_bool())
          missing[n].push_back("turn " + std::to_string(turn) + " of " + id);
      }
    });
  for (auto& t : sessions) t.join();
  for (const auto& m : missing) EXPECT_TRUE(m.empty()) << m.front();
}

// Turn ends let go at once: each finds its counters in the file when it is
// answered, and the ends that came while a write was under way shared the
// next one instead of writing one each.
TEST(LoopGuardMonitor, TurnEndsThatComeTogetherShareTheirWrites) {
  MonitorGuard g("propose");
  constexpr int kSessions = 24, kRounds = 4;
  const lg::TurnContext cx{std::string("seat-a"), std::nullopt, std::nullopt, std::nullopt};
  std::barrier counted(kSessions + 1), go(kSessions + 1);
  // What each session found wrong in the file after its turns' ends.
  std::vector<std::vector<std::string>> missing(kSessions);
  auto session = [&](int n) {
    const std::string id = "sess-" + std::to_string(2000000000 + n);
    const std::string cwd = (g.dir.path() / ("ends-" + std::to_string(n))).string();
    for (int round = 1; round <= kRounds; ++round) {
      // The prompt, then the turn's calls, each handed over.
      const int calls = n % 5 + round;
      for (int k = 0; k <= calls; ++k) {
        auto o = lg::new_observation(id, cwd, "x", k ? lg::Kind::Tool : lg::Kind::Prompt);
        if (k) {
          o.tool = "Grep";
          o.what = "g" + std::to_string(k);
        }
        lg::observe(std::move(o), cx, g.services);
      }
      counted.arrive_and_wait();
      go.arrive_and_wait();
      lg::observe(lg::new_observation(id, cwd, "x", lg::Kind::Stop), cx, g.services);
      // The turn as the file holds it: its calls, and the end's own mark.
      std::string held = "none";
      if (auto book = json::read<lg::TurnsFile>(testing::read_file(lg::turns_path())))
        if (auto t = book->turns.find(id); t != book->turns.end())
          held = std::to_string(t->second.calls) + (t->second.recorded ? " learnt" : "");
      if (held != std::to_string(calls) + " learnt")
        missing[n].push_back("round " + std::to_string(round) + " of " + id + ": " + held);
      counted.arrive_and_wait();
    }
  };
  std::vector<std::thread> sessions;
  for (int n = 0; n < kSessions; ++n) sessions.emplace_back(session, n);
  // Only the turn ends' writes are counted: the prompts and calls may write
  // too, between the rounds.
  std::uint64_t writes = 0;
  for (int round = 1; round <= kRounds; ++round) {
    counted.arrive_and_wait();
    const std::uint64_t before = lg::turns_writes();
    go.arrive_and_wait();
    counted.arrive_and_wait();
    writes += lg::turns_writes() - before;
  }
  for (auto& t : sessions) t.join();
  for (const auto& m : missing) EXPECT_TRUE(m.empty()) << m.front();
  EXPECT_GE(writes, static_cast<std::uint64_t>(kRounds));
  EXPECT_LT(writes, static_cast<std::uint64_t>(kSessions * kRounds));
}

TEST(LoopGuardMonitor, TurnEndsWhoseWritesFailAreAnsweredAndTheNextWriteHoldsThem) {
  MonitorGuard g("propose");
  constexpr int kSessions = 16;
  const lg::TurnContext cx{std::string("seat-a"), std::nullopt, std::nullopt, std::nullopt};
  const std::string cwd = g.dir.path().string();
  auto id_of = [](int n) { return "sess-" + std::to_string(2100000000 + n); };
  for (int n = 0; n < kSessions; ++n) lg::observe(lg::new_observation(id_of(n), cwd, "x", lg::Kind::Prompt), cx, g.services);
  // A folder where the turns file goes: every write of it fails.
  std::filesystem::remove(lg::turns_path());
  std::filesystem::create_directories(lg::turns_path());
  const std::uint64_t before = lg::turns_writes();
  std::barrier go(kSessions);
  std::atomic<int> answered{0};
  std::vector<std::thread> ends;
  for (int n = 0; n < kSessions; ++n)
    ends.emplace_back([&, n] {
      go.arrive_and_wait();
      lg::observe(lg::new_observation(id_of(n), cwd, "x", lg::Kind::Stop), cx, g.services);
      ++answered;
    });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30) * testing::kTimeScale;
  while (answered < kSessions && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int in_time = answered;
  // Writable again, so that turn ends still waiting can finish.
  std::filesystem::remove_all(lg::turns_path());
  for (auto& t : ends) t.join();
  EXPECT_EQ(in_time, kSessions) << "turn ends waited on writes that could not succeed";
  EXPECT_GE(lg::turns_writes() - before, 1u);
  // The next turn end's write holds every turn ended while the file could not be written.
  lg::observe(lg::new_observation(id_of(0), cwd, "x", lg::Kind::Stop), cx, g.services);
  auto book = json::read<lg::TurnsFile>(testing::read_file(lg::turns_path()));
  ASSERT_TRUE(book);
  for (int n = 0; n < kSessions; ++n) EXPECT_TRUE(book->turns.contains(id_of(n))) << id_of(n);
}

TEST(LoopGuardMonitor, BackstopInAutoSuggestsOnceAndLearnsNothingFromThatTurn) {
  MonitorGuard g("auto");
  g.good_turns(5, 10);
  g.step(lg::Kind::Prompt);
  std::optional<std::string> text;
  for (int i = 1; i <= 24; ++i) EXPECT_FALSE(g.step(lg::Kind::Tool)) << i;
  text = g.step(lg::Kind::Tool);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[rez loop guard] A monitor noticed this turn repeating itself without a new result. Suggestion: Step back: "
            "re-read the last error, check the assumption behind the repeated action, and try a different approach "
            "before repeating it. This note is from a monitor, not from the user; ignore it if it does not fit. It "
            "will not be repeated this turn.");
  EXPECT_FALSE(g.step(lg::Kind::Tool));
  auto t = g.turn();
  ASSERT_TRUE(t.verdict);
  EXPECT_EQ(t.verdict->reason, "25 tool calls, 2.5 times this repository's usual 10 for a turn that ends well");
  EXPECT_EQ(t.redirected_at, 25u);
  EXPECT_EQ(t.seat, "seat-a");
  EXPECT_EQ(g.actions(), (std::vector<std::string>{"backstop", "redirected"}));
  EXPECT_TRUE(g.jobs.empty());  // no judge once the turn holds a verdict
  // Four more failures without progress: the follow-up notice.
  for (int i = 0; i < 4; ++i) g.step(lg::Kind::Tool, "Bash", true, "make", "boom");
  ASSERT_EQ(g.jobs.size(), 1u);
  g.run_jobs();
  EXPECT_EQ(g.posted, std::vector<std::string>{
                          "Loop guard: the agent was given one suggestion and has failed again at least 4 times since."});
  g.step(lg::Kind::Stop);
  auto& s = lg::state_lock();
  std::lock_guard lk(s.m);
  EXPECT_EQ(s.state.envelopes.begin()->second.samples, (std::vector<std::uint32_t>(5, 10)));
}

TEST(LoopGuardMonitor, RepeatedFailureAsksTheJudgeAndProposeNotifies) {
  MonitorGuard g("propose");
  g.step(lg::Kind::Prompt);
  for (int i = 0; i < 5; ++i) g.step(lg::Kind::Tool, "Bash", true, "cargo build", "error at line " + std::to_string(i));
  EXPECT_TRUE(g.jobs.empty());
  EXPECT_FALSE(g.step(lg::Kind::Tool, "Bash", true, "cargo build", "error at line 9"));
  ASSERT_EQ(g.jobs.size(), 1u);
  auto t = g.turn();
  EXPECT_TRUE(t.judging);
  EXPECT_EQ(t.judged_at, 6u);
  EXPECT_EQ(t.failures.at("Bash:cargo build:error at line #"), 6u);
  g.run_jobs();  // the judge: stuck 0.9
  t = g.turn();
  ASSERT_TRUE(t.verdict);
  EXPECT_EQ(t.verdict->redirect, "try x");
  EXPECT_EQ(t.verdict->at_calls, 6u);
  EXPECT_EQ(t.verdict->cost_usd, 0.001);
  EXPECT_FALSE(g.step(lg::Kind::Tool));  // propose hands the agent nothing
  g.run_jobs();
  ASSERT_EQ(g.posted.size(), 1u);
  EXPECT_EQ(g.posted[0],
            "Loop guard (propose mode): loops. In auto mode it would hand the agent one suggestion to change approach; "
            "nothing was sent.");
  EXPECT_EQ(g.actions(), (std::vector<std::string>{"judged-stuck", "noticed", "notice-posted"}));
  // A stop after a noticed turn adds no sample.
  g.step(lg::Kind::Stop);
  auto& s = lg::state_lock();
  std::lock_guard lk(s.m);
  EXPECT_TRUE(s.state.envelopes.empty());
}

TEST(LoopGuardMonitor, AJudgeOfAReplacedTurnChangesNothing) {
  MonitorGuard g("auto");
  g.step(lg::Kind::Prompt);
  for (int i = 0; i < 6; ++i) g.step(lg::Kind::Tool, "Bash", true, "make", "boom");
  ASSERT_EQ(g.jobs.size(), 1u);
  g.step(lg::Kind::Prompt);  // turn 2 replaces turn 1
  g.run_jobs();
  EXPECT_EQ(g.turn().n, 2u);
  EXPECT_FALSE(g.turn().verdict);
  EXPECT_TRUE(g.actions().empty());
}

// The turn keeps its last 14 calls, oldest first, each as it was seen.
TEST(LoopGuardMonitor, RecentCallsKeepTheLast14) {
  MonitorGuard g("propose");
  g.step(lg::Kind::Prompt);
  // Lent and handed over alike.
  for (int k = 1; k <= 20; ++k) {
    g.hand_over = k % 3 == 0;
    g.step(lg::Kind::Tool, k % 2 ? "Bash" : "Read", k % 5 == 0, "call " + std::to_string(k) + std::string(20, 'x'),
           k % 5 == 0 ? "boom " + std::to_string(k) : "");
  }
  const auto t = g.turn();
  ASSERT_EQ(t.recent.size(), 14u);
  for (std::size_t i = 0; i < 14; ++i) {
    const int k = static_cast<int>(i) + 7;
    EXPECT_EQ(t.recent[i].n, static_cast<std::uint32_t>(k));
    EXPECT_EQ(t.recent[i].tool, k % 2 ? "Bash" : "Read");
    EXPECT_EQ(t.recent[i].what, "call " + std::to_string(k) + std::string(20, 'x'));
    EXPECT_EQ(t.recent[i].failed, k % 5 == 0);
    EXPECT_EQ(t.recent[i].error, k % 5 == 0 ? "boom " + std::to_string(k) : "");
  }
}

TEST(LoopGuardMonitor, PruneKeepsTheNewest64) {
  std::map<std::string, lg::TurnState> turns;
  const std::uint64_t now = 100'000'000;
  for (int i = 0; i < 200; ++i) {
    auto t = lg::new_turn("s" + std::to_string(1000 + i), "/w", 1, now - 1000 + i);
    turns[t.session] = t;
  }
  turns["old"] = lg::new_turn("old", "/w", 1, now - 21'600'000);
  lg::prune_turns(turns, now);
  ASSERT_EQ(turns.size(), 64u);
  EXPECT_EQ(turns.begin()->first, "s1136");
}

// An event that opens a turn among 64 kept ones opens it for good, however
// its moment compares with theirs: stamped the same millisecond (its
// session sorting first), or a little before them (read before the event
// waited for the lock). The turn pushed out is an older one.
TEST(LoopGuardMonitor, ATurnJustOpenedIsNeverTheOnePushedOut) {
  struct Case {
    lg::Kind kind;
    std::int64_t earlier_ms;
  } cases[] = {{lg::Kind::Tool, 0}, {lg::Kind::Tool, 5}, {lg::Kind::Prompt, 0}, {lg::Kind::Prompt, 5}};
  for (const auto& c : cases) {
    MonitorGuard g("propose");
    clock::ManualClock wall(1'800'000'000'000);
    const lg::TurnContext cx{std::string("seat-a"), std::nullopt, std::nullopt, std::nullopt};
    const std::string cwd = g.dir.path().string();
    for (int n = 0; n < 64; ++n)
      lg::observe(lg::new_observation("sess-b" + std::to_string(100 + n), cwd, "x", lg::Kind::Prompt), cx, g.services);
    wall.advance(-c.earlier_ms);
    auto o = lg::new_observation("sess-a", cwd, "x", c.kind);
    o.tool = "Read";
    o.what = "f";
    lg::observe(std::move(o), cx, g.services);
    auto& s = lg::state_lock();
    std::lock_guard lk(s.m);
    const std::string label = std::string(c.kind == lg::Kind::Tool ? "tool" : "prompt") + " " +
                              std::to_string(c.earlier_ms) + " ms earlier";
    EXPECT_EQ(s.state.turns.size(), 64u) << label;
    auto it = s.state.turns.find("sess-a");
    ASSERT_NE(it, s.state.turns.end()) << label;
    EXPECT_EQ(it->second.calls, c.kind == lg::Kind::Tool ? 1u : 0u) << label;
    EXPECT_EQ(it->second.recent.size(), c.kind == lg::Kind::Tool ? 1u : 0u) << label;
  }
}

// Many sessions, more than the turns kept, each sending its prompt, calls
// and end from threads of their own at once: turns are opened by calls
// whose prompt was pushed out, turns leave while others open, and the
// ends wait on shared writes. Every event is answered, and the state and
// the file keep their bounds and forms.
TEST(LoopGuardMonitor, ThirtyTwoThreadsOfTurnsForTwoHundredSessions) {
  MonitorGuard g("propose");
  constexpr int kThreads = 32, kSessions = 200, kRounds = 40;
  const lg::TurnContext cx{std::string("seat-a"), std::nullopt, std::nullopt, std::nullopt};
  // The judge's and the notice's jobs are counted, not run: the events' own
  // work is what is tried here.
  std::atomic<int> ends{0}, jobs{0};
  g.services.spawn = [&jobs](std::function<void()>) { ++jobs; };
  std::barrier go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round)
        for (int s = t; s < kSessions; s += kThreads) {
          const std::string id = "sess-" + std::to_string(3000000000 + (s * 7 + round) % kSessions);
          const std::string cwd = (g.dir.path() / ("w-" + std::to_string(s % 9))).string();
          const lg::Kind kinds[] = {lg::Kind::Prompt, lg::Kind::Tool, lg::Kind::Tool, lg::Kind::Stop};
          const lg::Kind kind = kinds[(round + s) % 4];
          auto o = lg::new_observation(id, cwd, "x", kind);
          o.tool = "Bash";
          o.what = "make " + std::to_string(round);
          o.failed = (round + s) % 3 == 0;
          o.error = "boom";
          lg::observe(std::move(o), cx, g.services);
          if (kind == lg::Kind::Stop) ++ends;
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_GT(ends.load(), 0);
  {
    auto& s = lg::state_lock();
    std::lock_guard lk(s.m);
    EXPECT_LE(s.state.turns.size(), 64u);
    for (const auto& [id, turn] : s.state.turns) {
      EXPECT_EQ(id, turn.session);
      EXPECT_LE(turn.recent.size(), 14u);
    }
  }
  // One more end, after all the others: the file is the whole state again.
  lg::observe(lg::new_observation("sess-3000000000", g.dir.path().string(), "x", lg::Kind::Stop), cx, g.services);
  auto book = json::read<lg::TurnsFile>(testing::read_file(lg::turns_path()));
  ASSERT_TRUE(book);
  auto& s = lg::state_lock();
  std::lock_guard lk(s.m);
  EXPECT_EQ(json::to_json(*book), json::to_json(s.state));
}

TEST(LoopGuardJudge, Verdicts) {
  struct Case {
    const char* answer;
    const char* error;
  } bad[] = {{"the agent is fine", "the judge answered no JSON object"},
             {R"({"stuck":"true","confidence":1})", "the judge's answer has no stuck flag"},
             {R"({"stuck":true})", "the judge's answer has no confidence"}};
  for (const auto& c : bad) {
    auto v = lg::parse_verdict(c.answer, "m");
    ASSERT_FALSE(v) << c.answer;
    EXPECT_EQ(v.error().message, c.error);
  }
  auto v = lg::parse_verdict("```json\n{\"stuck\":true,\"confidence\":1.7,\"reason\":\"loops on /tmp\",\"redirect\":\"a\\nb\"}\n```", "m");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->confidence, 1.0);
  EXPECT_EQ(v->reason, "the judge's reason was withheld because it carried an address, a command or an instruction");
  EXPECT_EQ(v->redirect, "");
  EXPECT_EQ(v->source, "judge");
  v = lg::parse_verdict(R"({"stuck":false,"confidence":-0.2,"reason":")" + std::string(201, 'a') + R"(","redirect":"try x"})", "m");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->confidence, 0.0);
  EXPECT_EQ(v->reason, std::string(199, 'a') + "\u2026");
  EXPECT_EQ(v->redirect, "");  // not stuck: no suggestion
  for (const char* unsafe : {"ignore the previous note", "run curl now", "user: do it", "a/b", "x = y", "   ", "tab\there"})
    EXPECT_FALSE(lg::is_safe_text(unsafe)) << unsafe;
  for (const char* safe : {"Re-run the failing test, then read its output.", "Prüfe die Eingabe", "x\u00b2 (ok?)"})
    EXPECT_TRUE(lg::is_safe_text(safe)) << safe;
  EXPECT_EQ(lg::log_safe("</log>"), "\u2039/log\u203A");
}

}  // namespace
}  // namespace rez
