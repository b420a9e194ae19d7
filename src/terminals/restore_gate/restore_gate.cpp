/*
 * Decides whether an agent may start without a person asking, and learns from how such agents end.
 * A caller asks through try_start or wait_start, and after an admission calls note_started, which
 * records the start and later feeds the exit code back. The starts still running fill the cap, and
 * quick failures among the exits open the breaker that check looks at first. All of this lives in
 * one State: the plain functions expect the gate's mutex to be held, and those taking a Gate lock
 * it themselves.
 */
#include "terminals/restore_gate/restore_gate.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::restore_gate {
namespace {

constexpr std::uint64_t kLowFloorKib = 1'048'576;  // 1 GiB

// About 8% of the total, never under 1 GiB. The two meet at 131,072 * 8 = 1,048,576 KiB. For 64
// GiB, 67,108,864 / 100 = 671,088, times 8 is 5,368,704 KiB, shown as 5242 MB.
std::uint64_t memory_floor_kib(std::uint64_t total_kib) {
  const std::uint64_t hundredth = total_kib / 100;
  return hundredth <= 131'072 ? kLowFloorKib : 8 * hundredth;
}

// The first call only sets the starting instant, so no idle time is credited before it. A clock
// that steps back adds nothing.
void refill(State& g, std::int64_t now) {
  if (g.last_refill) {
    const double secs = static_cast<double>(std::max<std::int64_t>(0, now - *g.last_refill)) / 1000.0;
    g.tokens = std::min(g.tokens + secs * g.settings.per_second, g.settings.burst);
  }
  g.last_refill = now;
}

// Shells report death by a signal as 128 plus its number; hangup, interrupt, kill and terminate
// are deliberate ends, while a crash such as 139 still counts.
bool is_failure_code(std::int32_t code) {
  return code > 0 && code != 129 && code != 130 && code != 137 && code != 143;
}

}  // namespace

Settings settings_from_env() {
  Settings s;
  // The length limit keeps std::stoi in range, so "007" leaves the default. The empty test is
  // needed because all_of holds for an empty range and stoi would throw.
  if (auto v = env::text("REZ_RESTORE_MAX_AGENTS"); v && !v->empty() && v->size() <= 2 &&
                                                     std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int n = std::stoi(*v);
    if (n >= 1 && n <= 64) s.max_agents = static_cast<std::size_t>(n);
  }
  return s;
}

// The token comes last, so a blocked or deferred ask spends none. An admission does not count
// toward the cap until record_start is called. Without a memory reading the floor is skipped.
Decision check(State& g, std::int64_t now, std::optional<Memory> memory) {
  using K = Decision::Kind;
  if (g.tripped) return {K::blocked, *g.tripped, {}};
  if (memory) {
    const std::uint64_t floor = memory_floor_kib(memory->total_kib);
    if (memory->available_kib < floor)
      return {K::deferred,
              "The computer is short of memory (" + std::to_string(memory->available_kib / 1024) + " MB available of " +
                  std::to_string(memory->total_kib / 1024) + " MB; below " + std::to_string(floor / 1024) +
                  " MB nothing starts by itself), so no agent is started on its own right now. This one starts when "
                  "the memory is back, or when you start it yourself.",
              {}};
  }
  if (g.starts.size() >= g.settings.max_agents)
    return {K::deferred,
            std::to_string(g.starts.size()) + " agents that Rez started by itself are still running (the cap is " +
                std::to_string(g.settings.max_agents) +
                "); this one starts when one of them ends, or when you start it yourself.",
            {}};
  refill(g, now);
  if (g.tokens >= 1.0) {
    g.tokens -= 1.0;
    return {K::admit, {}, {}};
  }
  // With 0.25 tokens at one a second this is 750 ms; rounding up avoids a retry just before the
  // token is whole.
  const double secs = (1.0 - g.tokens) / g.settings.per_second;
  return {K::wait, "Agents are starting one at a time (one a second); try this one again in a moment.",
          std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(secs * 1000.0)))};
}

void record_start(State& g, std::string_view terminal, std::int64_t now) {
  auto it = g.starts.find(terminal);
  if (it != g.starts.end()) it->second = now;
  else g.starts.emplace(std::string(terminal), now);
}

void record_exit(State& g, std::string_view terminal, std::int32_t code, std::int64_t now) {
  auto it = g.starts.find(terminal);
  // A second report for the same terminal ends here, so one failure is counted once.
  if (it == g.starts.end()) return;
  const std::int64_t started = it->second;
  g.starts.erase(it);
  // Both limits are inclusive: a run of exactly 20,000 ms is still quick, 20,001 is not.
  if (!is_failure_code(code) || now - started > g.settings.quick_failure_ms) return;
  g.failures.push_back(now);
  while (!g.failures.empty() && now - g.failures.front() > g.settings.failure_window_ms) g.failures.pop_front();
  // Old failures are dropped only when a new one arrives. While the breaker is open its first text
  // stays.
  if (g.failures.size() >= g.settings.trip_after && !g.tripped)
    g.tripped = std::to_string(g.failures.size()) + " agents that Rez started by itself stopped with an error within " +
                std::to_string(g.settings.quick_failure_ms / 1000) +
                " seconds of starting, so none is started on its own any more. Look at why (the program, the login, "
                "the folder), then start one yourself, or close the breaker in Settings > Terminal > After a restart.";
}

// The failures go too, or the next quick one could open the breaker again at once. Running starts
// and tokens stay.
void reset(State& g) {
  g.tripped.reset();
  g.failures.clear();
}

json::Value status_json(State& g, std::int64_t now) {
  refill(g, now);
  json::Value tokens = std::isfinite(g.tokens) ? json::Value(std::round(g.tokens * 100.0) / 100.0) : json::Value(nullptr);
  return json::Object{{"alive", json::Value(static_cast<unsigned long long>(g.starts.size()))},
                      {"max", json::Value(static_cast<unsigned long long>(g.settings.max_agents))},
                      {"tokens", std::move(tokens)},
                      {"tripped", g.tripped.has_value()},
                      {"reason", g.tripped ? json::Value(*g.tripped) : json::Value(nullptr)}};
}

// The start is recorded before the watch, since the exit may be reported at once and would find
// nothing to clear. The lock is released first because the callback takes the same non-recursive
// mutex.
void note_started(const std::shared_ptr<Gate>& gate, const std::string& terminal) {
  {
    std::lock_guard lk(gate->mutex);
    record_start(gate->state, terminal, clock::monotonic_ms());
  }
  pty::watch_exit(terminal, [gate, terminal](std::int32_t code) {
    std::lock_guard lk(gate->mutex);
    record_exit(gate->state, terminal, code, clock::monotonic_ms());
  });
}

const std::shared_ptr<Gate>& global() {
  // The pointer is never deleted, so the gate outlives static destruction for late exit reports.
  static const auto* gate = new std::shared_ptr<Gate>(std::make_shared<Gate>(settings_from_env()));
  return *gate;
}

std::optional<Memory> read_memory() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  Memory m;
  bool total = false, available = false;
  std::string name;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> name >> kib) {
    std::getline(in, unit);
    if (name == "MemTotal:") m.total_kib = kib, total = true;
    if (name == "MemAvailable:") m.available_kib = kib, available = true;
  }
  if (!total || !available) return std::nullopt;
  return m;
}

Decision try_start(Gate& gate) {
  // Read before locking, so file access does not hold up other users of the gate.
  const auto memory = read_memory();
  std::lock_guard lk(gate.mutex);
  return check(gate.state, clock::monotonic_ms(), memory);
}

Decision wait_start(Gate& gate, std::chrono::milliseconds within, const Sleep& sleep) {
  const auto began = std::chrono::steady_clock::now();
  std::chrono::milliseconds slept{0};  // counted too: a test's sleep takes no time
  for (;;) {
    Decision d = try_start(gate);
    if (d.kind != Decision::Kind::wait) return d;
    const auto pause = d.delay + std::chrono::milliseconds(5);
    const auto spent =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began), slept);
    // Gives up before a sleep that would overrun. With a 1,000 ms delay each pause is 1,005, so a
    // limit of 2,000 allows one pause: a second would reach 2,010.
    if (spent + pause > within) return d;
    slept += pause;
    if (sleep)
      sleep(pause);
    else
      std::this_thread::sleep_for(pause);
  }
}

void close_breaker(Gate& gate) {
  std::lock_guard lk(gate.mutex);
  reset(gate.state);
}

json::Value snapshot(Gate& gate) {
  std::lock_guard lk(gate.mutex);
  return status_json(gate.state, clock::monotonic_ms());
}

}  // namespace rez::restore_gate
