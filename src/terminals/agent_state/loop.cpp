/*
 * Compares the agent state of every session with that of the pass before and publishes a change on
 * the bus when they differ. run() shares one LoopRecord with its job: the cheap nothing_to_do()
 * check runs on the loop itself, while pass(), which classifies each agent's terminal, goes to
 * run_blocking(). Both lock the record's mutex.
 */
#include "terminals/agent_state/loop.hpp"

#include <atomic>
#include <chrono>
#include <memory>

#include "base/clock/clock.hpp"
#include "service/bus/bus.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::agent_state {

namespace {
std::atomic<std::uint64_t> g_jobs{0};
}  // namespace

std::optional<SessionState> session_state(const pty::TerminalInfo& info) {
  if (!info.agent) return std::nullopt;
  const auto& agent = *info.agent;
  auto reading = classify(info.id, agent.kind, reported_hook(agent.conversation_id));
  if (!reading) return std::nullopt;
  return SessionState{reading->state, reading->blocked};
}

bool nothing_to_do(LoopRecord& r) {
  const bool none = pty::list_terminals().empty();
  std::lock_guard lk(r.mu);
  return none && r.states.empty() && pty::version() == r.generation;
}

std::optional<std::int64_t> note_terminal_activity(const std::vector<pty::TerminalInfo>& terminals, std::int64_t& stamp,
                                                   std::int64_t& told_at, std::int64_t now_ms, std::int64_t interval_ms) {
  bool live = false;
  std::int64_t newest = stamp;
  for (const auto& info : terminals) {
    if (info.exit_code) continue;
    live = true;
    newest = std::max(newest, pty::last_activity(info.id));
  }
  // When the interval has not passed, neither value moves, so output is put off and not lost: told
  // at 0 with output at 4000, a pass at 15000 still returns 4000.
  if (!live || newest <= stamp || now_ms - told_at < interval_ms) return std::nullopt;
  stamp = newest;
  told_at = now_ms;
  return newest;
}

bool pass(LoopRecord& r, std::int64_t now_ms) {
  std::lock_guard lk(r.mu);
  // Read before the list: a session added in between leaves the older number in the record, and
  // the next pass sees a change.
  const std::uint64_t generation = pty::version();
  const auto sessions = pty::list_terminals();
  std::map<std::string, SessionState> states;
  for (const auto& info : sessions)
    if (auto s = session_state(info)) states.emplace(info.id, *s);
  const bool changed = states != r.states || generation != r.generation;
  r.states = std::move(states);
  r.generation = generation;
  // Worked out ahead of the return, since `changed ||` would skip the call and leave the stamps
  // unmoved.
  const bool fresh =
      note_terminal_activity(sessions, r.activity, r.activity_told_at, now_ms, kActivityToldEveryMs).has_value();
  return changed || fresh;
}

boost::asio::awaitable<void> run(loops::Timing timing, std::function<bool()> stopped) {
  auto record = std::make_shared<LoopRecord>();
  // The job holds its own reference, so the record outlives the coroutine if that ends first.
  const std::function<bool()> job = [record] {
    g_jobs.fetch_add(1);
    return pass(*record, clock::now_unix_ms());
  };
  co_await timing.sleep(std::chrono::milliseconds(kLoopPeriodMs));
  for (;;) {
    if (stopped && stopped()) co_return;
    if (!nothing_to_do(*record)) {
      bool tell = false;
      try {
        auto passing = runtime::run_blocking(job);
        tell = co_await std::move(passing);
      } catch (...) {
        tell = false;  // a failed pass tells nothing; the next one looks again
      }
      if (tell) (void)bus::publish(std::nullopt, "sessions", std::nullopt, std::nullopt, {}, "daemon");
    }
    co_await timing.sleep(std::chrono::milliseconds(kLoopPeriodMs));
  }
}

loops::Body loop_body() {
  return [] { return run(loops::real_timing(), [] { return runtime::global().stop_signal().is_set(); }); };
}

std::uint64_t jobs_run() { return g_jobs.load(); }

}  // namespace rez::agent_state
