// The "agent-state" loop over real terminals: a pass tells a new session,
// a closed one and fresh output at most every 15 s, reading the kind's
// rules folder as it goes; the loop starts no job while there is no session
// and tells the bus what its passes found.
#include "terminals/agent_state/loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <variant>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "service/bus/bus.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/runtime.hpp"

namespace as = rez::agent_state;
namespace asio = boost::asio;

namespace {

// An agent session of kind "claude": a shell that prints, waits for a line
// and prints again.
std::string agent_state_loop_open(const std::string& id) {
  rez::pty::SpawnSpec s;
  s.program = "sh";
  s.args = {"-c", "printf 'hello\\n'; read x; printf 'more\\n'; sleep 30"};
  s.agent = rez::pty::AgentRef{"claude", std::nullopt};
  auto info = rez::pty::spawn_terminal(id, s, false);
  EXPECT_TRUE(info) << info.error();
  return info ? info->id : id;
}

// Waits (at most 10 s) until the terminal's last output stamp passes `after`.
std::int64_t agent_state_loop_output_after(const std::string& id, std::int64_t after) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (const auto at = rez::pty::last_activity(id); at > after) return at;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// Waits (at most 10 s) until the screen shows `text`, then answers the
// terminal's last output stamp: the echo of typed input lands before what the
// shell prints after reading it, so a stamp read at the first change may
// still move.
std::int64_t agent_state_loop_output_shown(const std::string& id, std::string_view text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (const auto screen = rez::pty::read_lines(id, 200, true))
      for (const auto& line : screen->lines)
        if (line.find(text) != std::string::npos) return rez::pty::last_activity(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// Output stamps are whole milliseconds: input waits (at most 1 s) until the
// clock has passed the stamp it is compared with, so what the terminal
// prints for it is stamped later even on a machine quick to answer.
void agent_state_loop_after(std::int64_t stamp) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (rez::clock::now_unix_ms() <= stamp && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A rules folder whose claude.json fails the check, as the loop's reader sees it.
struct AgentStateLoopRules {
  rez::testing::TempDir dir;
  AgentStateLoopRules() {
    std::ofstream(dir.path() / "claude.json")
        << R"({"kind":"claude","rows":5,"rules":[{"state":"idle","reason":"r","any":[]}]})";
    rez::env::set_process("REZ_AGENT_RULES_DIR", dir.path().c_str());
    as::forget_rules_cache();
  }
  std::size_t warned() const {
    std::size_t n = 0;
    for (const auto& e : rez::logs::ring_snapshot())
      if (e.scope == "agent-state" && e.message.starts_with("claude.json in " + dir.path().string() + " ")) ++n;
    return n;
  }
};

std::size_t agent_state_loop_told(std::uint64_t since) {
  std::size_t n = 0;
  auto got = rez::bus::events_since(since, 1000);
  if (const auto* events = std::get_if<std::vector<rez::bus::ChangeNotice>>(&got))
    for (const auto& e : *events)
      if (e.entity == "sessions" && e.source == "daemon" && !e.project) ++n;
  return n;
}

}  // namespace

TEST(AgentStateLoop, APassTellsSessionsThatComeAndGoAndOutputEvery15s) {
  AgentStateLoopRules rules;
  const std::string id = agent_state_loop_open("agent-loop-pass01");
  const std::int64_t first = agent_state_loop_output_after(id, 0);
  ASSERT_GT(first, 0);
  as::LoopRecord r;
  const std::int64_t t = rez::clock::now_unix_ms();
  EXPECT_TRUE(as::pass(r, t)) << "a new session";
  EXPECT_EQ(r.states.size(), 1u);
  EXPECT_EQ(r.activity, first);
  EXPECT_GE(rules.warned(), 1u) << "the kind's rules were read for the session";
  EXPECT_FALSE(as::pass(r, t + 1000)) << "nothing changed";

  agent_state_loop_after(first);
  ASSERT_TRUE(rez::pty::write_input(id, "go\n"));
  ASSERT_GT(agent_state_loop_output_shown(id, "more"), first);
  EXPECT_FALSE(as::pass(r, t + 2000)) << "fresh output, but told less than 15 s ago";
  EXPECT_TRUE(as::pass(r, t + 15000)) << "fresh output 15 s after the last told";
  EXPECT_FALSE(as::pass(r, t + 40000)) << "no output since";

  rez::pty::close_terminal(id);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool told = false;
  while (!told && std::chrono::steady_clock::now() < until) {
    told = as::pass(r, t + 41000);
    if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(told) << "the closed session";
}

// Only live terminals count as activity, at most once per interval.
TEST(AgentStateLoop, TerminalActivityOfLiveTerminalsOnly) {
  const std::string id = agent_state_loop_open("agent-loop-activity01");
  const std::int64_t first = agent_state_loop_output_after(id, 0);
  ASSERT_GT(first, 0);
  rez::pty::TerminalInfo info;
  info.id = id;
  rez::pty::TerminalInfo exited = info;
  exited.exit_code = 0;
  std::int64_t stamp = 0, told = 0;
  EXPECT_FALSE(as::note_terminal_activity({exited}, stamp, told, 100'000, 15'000)) << "an exited terminal";
  EXPECT_EQ(stamp, 0);
  EXPECT_EQ(as::note_terminal_activity({exited, info}, stamp, told, 100'000, 15'000), first);
  EXPECT_EQ(told, 100'000);
  agent_state_loop_after(first);
  ASSERT_TRUE(rez::pty::write_input(id, "go\n"));
  const std::int64_t second = agent_state_loop_output_shown(id, "more");
  ASSERT_GT(second, first);
  EXPECT_FALSE(as::note_terminal_activity({info}, stamp, told, 110'000, 15'000)) << "10 s after: not yet";
  EXPECT_EQ(as::note_terminal_activity({info}, stamp, told, 115'000, 15'000), second);
  rez::pty::close_terminal(id);
}

TEST(AgentStateLoop, TheLoopLooksOnlyWhileThereAreSessionsAndTellsTheBus) {
  AgentStateLoopRules rules;
  ASSERT_TRUE(rez::pty::list_terminals().empty());
  // Sleeps that take no time; the loop stops after `passes` of them.
  std::atomic<int> slept{0};
  rez::loops::Timing timing;
  timing.monotonic_ms = [] { return rez::clock::monotonic_ms(); };
  timing.sleep = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
    EXPECT_EQ(d.count(), as::kLoopPeriodMs);
    ++slept;
    co_return;
  };
  const auto run_for = [&](int passes) {
    slept = 0;
    auto f = asio::co_spawn(rez::runtime::global().io(), as::run(timing, [&] { return slept.load() > passes; }),
                            asio::use_future);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    f.get();
  };

  const std::uint64_t jobs = as::jobs_run();
  const std::uint64_t head = rez::bus::head();
  run_for(20);
  // A registry that changed before the loop began is looked at once, no more.
  EXPECT_LE(as::jobs_run(), jobs + 1) << "no session, no job";
  EXPECT_LE(agent_state_loop_told(head), as::jobs_run() - jobs);

  const std::string id = agent_state_loop_open("agent-loop-run001");
  ASSERT_GT(agent_state_loop_output_after(id, 0), 0);
  const std::uint64_t jobs_then = as::jobs_run();
  const std::uint64_t head_then = rez::bus::head();
  run_for(3);
  EXPECT_GE(as::jobs_run(), jobs_then + 3);
  // The new session is told once; the passes after it find nothing new.
  EXPECT_EQ(agent_state_loop_told(head_then), 1u);
  EXPECT_GE(rules.warned(), 1u);
  rez::pty::close_terminal(id);
}
