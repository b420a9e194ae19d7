// The gate's decisions and breaker on given instants, then the exit of real
// terminals reported to it.
#include "terminals/restore_gate/restore_gate.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::restore_gate {
namespace {

using K = Decision::Kind;

const std::string kTripped =
    "3 agents that Rez started by itself stopped with an error within 20 seconds of starting, so none is started on "
    "its own any more. Look at why (the program, the login, the folder), then start one yourself, or close the "
    "breaker in Settings > Terminal > After a restart.";

TEST(RestoreGate, ExitCodesThatCountAsQuickFailures) {
  struct Case {
    std::int32_t code;
    std::int64_t ran_ms;
    bool failure;
  } cases[] = {
      {1, 1000, true},    {2, 20'000, true},  {1, 20'001, false}, {0, 10, false},  {129, 10, false},
      {130, 10, false},   {137, 10, false},   {143, 10, false},   {-1, 10, false}, {139, 10, true},
  };
  for (const auto& c : cases) {
    State g;
    g.settings.trip_after = 1;
    record_start(g, "t1", 5000);
    record_exit(g, "t1", c.code, 5000 + c.ran_ms);
    EXPECT_TRUE(g.starts.empty());
    EXPECT_EQ(g.failures.size(), c.failure ? 1u : 0u) << c.code << " after " << c.ran_ms;
    EXPECT_EQ(g.tripped.has_value(), c.failure) << c.code;
  }
}

TEST(RestoreGate, ThreeQuickFailuresOpenTheBreakerUntilReset) {
  Gate gate;
  State& g = gate.state;
  std::int64_t now = 100'000;
  for (int i = 0; i < 3; ++i) {
    const std::string id = "t" + std::to_string(i);
    ASSERT_EQ(check(g, now, std::nullopt).kind, K::admit) << i;
    record_start(g, id, now);
    record_exit(g, id, 1, now + 500);
  }
  ASSERT_EQ(g.tripped, kTripped);
  auto blocked = check(g, now + 60'000, std::nullopt);
  EXPECT_EQ(blocked.kind, K::blocked);
  EXPECT_EQ(blocked.text, kTripped);
  auto st = status_json(g, now + 60'000);
  EXPECT_EQ(st.find("tripped")->as_bool(), true);
  EXPECT_EQ(st.find("reason")->as_string(), kTripped);
  reset(g);
  EXPECT_EQ(check(g, now + 60'000, std::nullopt).kind, K::admit);
  EXPECT_TRUE(g.failures.empty());

  // Failures older than the window age out: three spread over more than 120 s never trip.
  State h;
  for (int i = 0; i < 3; ++i) {
    record_start(h, "x", i * 61'000);
    record_exit(h, "x", 1, i * 61'000 + 100);
  }
  EXPECT_FALSE(h.tripped);
  EXPECT_EQ(h.failures.size(), 2u);
  // An exit with no start recorded changes nothing.
  record_exit(h, "never", 1, 200'000);
  EXPECT_EQ(h.failures.size(), 2u);
}

TEST(RestoreGate, TenRestoredAtOnceStartThreeThenOneASecondUnderTheCap) {
  Gate gate;
  State& g = gate.state;
  std::int64_t now = 0;
  int started = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(check(g, now, std::nullopt).kind, K::admit) << i;
    record_start(g, "a" + std::to_string(started++), now);
  }
  auto wait = check(g, now, std::nullopt);
  EXPECT_EQ(wait.kind, K::wait);
  EXPECT_EQ(wait.text, "Agents are starting one at a time (one a second); try this one again in a moment.");
  EXPECT_EQ(wait.delay, std::chrono::milliseconds(1000));
  for (int i = 0; i < 3; ++i) {
    now += 1000;
    ASSERT_EQ(check(g, now, std::nullopt).kind, K::admit) << i;
    record_start(g, "a" + std::to_string(started++), now);
  }
  now += 1000;
  auto capped = check(g, now, std::nullopt);
  EXPECT_EQ(capped.kind, K::deferred);
  EXPECT_EQ(capped.text,
            "6 agents that Rez started by itself are still running (the cap is 6); this one starts when one of them "
            "ends, or when you start it yourself.");
  record_exit(g, "a0", 0, now);
  EXPECT_EQ(check(g, now, std::nullopt).kind, K::admit);
  auto st = status_json(g, now);
  EXPECT_EQ(st.find("alive")->as_uint(), 5u);
  EXPECT_EQ(st.find("max")->as_uint(), 6u);
  EXPECT_EQ(st.find("tokens")->as_float(), 0.0);
  // Tokens never pass the burst, however long the gate sat idle.
  EXPECT_EQ(status_json(g, now + 3'600'000).find("tokens")->as_float(), 3.0);
}

TEST(RestoreGate, MemoryFloor) {
  struct Case {
    std::uint64_t total_kib, available_kib;
    const char* deferred;  // null: admitted
  } cases[] = {
      {8ull << 20, 2ull << 20, nullptr},
      {8ull << 20, (1ull << 20) - 1,
       "The computer is short of memory (1023 MB available of 8192 MB; below 1024 MB nothing starts by itself), so no "
       "agent is started on its own right now. This one starts when the memory is back, or when you start it "
       "yourself."},
      {64ull << 20, 5ull << 20,
       "The computer is short of memory (5120 MB available of 65536 MB; below 5242 MB nothing starts by itself), so no "
       "agent is started on its own right now. This one starts when the memory is back, or when you start it "
       "yourself."},
      {64ull << 20, 6ull << 20, nullptr},
  };
  for (const auto& c : cases) {
    State g;
    g.tokens = 3;
    auto d = check(g, 0, Memory{c.total_kib, c.available_kib});
    if (c.deferred) {
      EXPECT_EQ(d.kind, K::deferred);
      EXPECT_EQ(d.text, c.deferred);
    } else {
      EXPECT_EQ(d.kind, K::admit) << d.text;
    }
  }
}

TEST(RestoreGate, CapFromTheEnvironment) {
  struct Case {
    const char* value;
    std::size_t cap;
  } cases[] = {{"1", 1}, {"64", 64}, {"12", 12}, {"0", 6}, {"65", 6}, {"six", 6}, {"", 6}, {" 7", 6}, {"007", 6}};
  for (const auto& c : cases) {
    env::set_process("REZ_RESTORE_MAX_AGENTS", c.value);
    EXPECT_EQ(settings_from_env().max_agents, c.cap) << "'" << c.value << "'";
  }
  env::unset_process("REZ_RESTORE_MAX_AGENTS");
  EXPECT_EQ(settings_from_env().max_agents, 6u);
}

pty::SpawnSpec sh_restore_gate(const std::string& script) {
  pty::SpawnSpec s;
  s.program = "sh";
  s.args = {"-c", script};
  return s;
}

// Waits (bounded) until no tracked terminal is left running.
bool all_reported(Gate& gate) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(gate.mutex);
      if (gate.state.starts.empty()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RestoreGate, RealTerminalsReportTheirExit) {
  auto gate = std::make_shared<Gate>();
  // Three programs that fail at once open the breaker.
  for (int i = 0; i < 3; ++i) {
    const std::string id = "run-gatefail000" + std::to_string(i);
    ASSERT_TRUE(pty::spawn_terminal(id, sh_restore_gate("read x; exit 1"), false));
    note_started(gate, id);
    ASSERT_TRUE(pty::write_input(id, "\n"));
  }
  ASSERT_TRUE(all_reported(*gate));
  {
    std::lock_guard lk(gate->mutex);
    EXPECT_EQ(gate->state.tripped, kTripped);
    reset(gate->state);
  }
  // A terminal ended by a termination request is no failure.
  ASSERT_TRUE(pty::spawn_terminal("run-gateterm0001", sh_restore_gate("read x; kill -TERM $$"), false));
  note_started(gate, "run-gateterm0001");
  ASSERT_TRUE(pty::write_input("run-gateterm0001", "\n"));
  ASSERT_TRUE(all_reported(*gate));
  {
    std::lock_guard lk(gate->mutex);
    EXPECT_TRUE(gate->state.failures.empty());
  }
  // A terminal that ended before it was tracked is still reported: its exit
  // code shows a moment before its waiters are told, so the report comes at
  // registration or just after it.
  ASSERT_TRUE(pty::spawn_terminal("run-gatedone0001", sh_restore_gate("exit 2"), false));
  for (int i = 0; i < 500 && !pty::terminal_info("run-gatedone0001")->exit_code; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  note_started(gate, "run-gatedone0001");
  ASSERT_TRUE(all_reported(*gate));
  {
    std::lock_guard lk(gate->mutex);
    EXPECT_TRUE(gate->state.starts.empty());
    EXPECT_EQ(gate->state.failures.size(), 1u);
  }
  // Tracked twice while running: one start is kept, and the first of its two
  // exit reports clears it, so its failure counts once.
  ASSERT_TRUE(pty::spawn_terminal("run-gatetwice001", sh_restore_gate("read x; exit 1"), false));
  note_started(gate, "run-gatetwice001");
  note_started(gate, "run-gatetwice001");
  {
    std::lock_guard lk(gate->mutex);
    EXPECT_EQ(gate->state.starts.size(), 1u);
  }
  ASSERT_TRUE(pty::write_input("run-gatetwice001", "\n"));
  ASSERT_TRUE(all_reported(*gate));
  {
    std::lock_guard lk(gate->mutex);
    EXPECT_EQ(gate->state.failures.size(), 2u);
  }
  for (const char* id : {"run-gatefail0000", "run-gatefail0001", "run-gatefail0002", "run-gateterm0001", "run-gatedone0001", "run-gatetwice001"})
    pty::close_terminal(id);
}

}  // namespace
}  // namespace rez::restore_gate

namespace rez::restore_gate {
namespace {

// The waits of wait_start: a spent burst is waited out within the deadline,
// not beyond it; the breaker's refusal comes at once; a reset keeps the cap
// and the tokens.
TEST(RestoreGate, WaitStartWithinItsDeadlineAndTheBreakerUnderTheLock) {
  Gate gate(Settings{});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(try_start(gate).kind, K::admit);
  std::vector<std::chrono::milliseconds> pauses;
  const Sleep record = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  // The refill is real time: with no time passing, every try waits.
  auto d = wait_start(gate, std::chrono::milliseconds(2000), record);
  EXPECT_EQ(d.kind, K::wait);
  ASSERT_FALSE(pauses.empty());
  std::chrono::milliseconds total{0};
  for (auto p : pauses) {
    EXPECT_GE(p.count(), 5);
    total += p;
  }
  EXPECT_LE(total.count(), 2000);
  // Real sleeping admits one within the deadline.
  EXPECT_EQ(wait_start(gate, std::chrono::milliseconds(2000)).kind, K::admit);

  {
    std::lock_guard lk(gate.mutex);
    gate.state.tripped = "tripped for the test";
  }
  const auto blocked = wait_start(gate, std::chrono::milliseconds(2000), record);
  EXPECT_EQ(blocked.kind, K::blocked);
  EXPECT_EQ(blocked.text, "tripped for the test");
  auto before = snapshot(gate);
  EXPECT_EQ(before.find("tripped")->as_bool(), true);
  close_breaker(gate);
  auto after = snapshot(gate);
  EXPECT_EQ(after.find("tripped")->as_bool(), false);
  EXPECT_TRUE(after.find("reason")->is_null());
  EXPECT_EQ(json::write(*after.find("max")), json::write(*before.find("max")));
}

TEST(RestoreGate, MemoryFromProcAndOneGlobalGate) {
  auto m = read_memory();
  ASSERT_TRUE(m);
  EXPECT_GT(m->total_kib, 0u);
  EXPECT_LE(m->available_kib, m->total_kib);
  EXPECT_EQ(global().get(), global().get());
}

}  // namespace
}  // namespace rez::restore_gate
