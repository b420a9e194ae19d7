#pragma once
// The restore gate: every agent the service starts by itself (restored
// seats, run scripts, seat launches) asks it first. It keeps a memory floor,
// a cap on self-started agents running at once and a rate of one start a
// second, and a breaker that stops all self-started agents once several of
// them failed right after their start. Starts a person makes never ask it.
// Instants are monotonic milliseconds (clock::monotonic_ms).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::restore_gate {

struct Settings {
  std::size_t max_agents = 6;  // REZ_RESTORE_MAX_AGENTS, 1 to 64
  double per_second = 1.0;
  double burst = 3.0;
  std::size_t trip_after = 3;
  std::int64_t quick_failure_ms = 20'000;
  std::int64_t failure_window_ms = 120'000;
};

// The defaults with the cap from the environment when it holds a whole
// number from 1 to 64.
Settings settings_from_env();

// The gate's state; every function below is called with the gate's lock held.
struct State {
  Settings settings;
  std::deque<std::int64_t> failures;  // quick failures, oldest first
  std::optional<std::string> tripped;
  std::optional<std::int64_t> last_refill;
  std::map<std::string, std::int64_t, std::less<>> starts;  // running self-started terminals
  double tokens = 0;
};

struct Gate {
  explicit Gate(Settings s = {}) {
    state.settings = s;
    state.tokens = s.burst;  // a new gate holds a full burst
  }
  std::mutex mutex;
  State state;
};

struct Memory {
  std::uint64_t total_kib = 0;
  std::uint64_t available_kib = 0;
};

struct Decision {
  enum class Kind { admit, wait, deferred, blocked };
  Kind kind = Kind::admit;
  std::string text;
  std::chrono::milliseconds delay{0};  // wait only
};

Decision check(State& g, std::int64_t now, std::optional<Memory> memory);
// Records (or replaces) the terminal's start.
void record_start(State& g, std::string_view terminal, std::int64_t now);
// Forgets the start and counts a quick failure; a negative code is unknown.
void record_exit(State& g, std::string_view terminal, std::int32_t code, std::int64_t now);
// Closes the breaker.
void reset(State& g);
// {alive, max, tokens, tripped, reason}
json::Value status_json(State& g, std::int64_t now);

// Records that the terminal started now and reports its exit to the gate
// when it ends (at once when it already has). The exit waiter shares the gate.
void note_started(const std::shared_ptr<Gate>& gate, const std::string& terminal);

// The one gate of the process, made at the first ask with the settings of
// the environment; the restore, its routes and the Inbox answer share it.
const std::shared_ptr<Gate>& global();

// The machine's memory from /proc/meminfo (MemTotal, MemAvailable); none
// when it cannot be read.
std::optional<Memory> read_memory();

// One decision now, with the machine's memory, under the gate's lock.
Decision try_start(Gate& gate);
// How a wait between tries sleeps; tests replace it.
using Sleep = std::function<void(std::chrono::milliseconds)>;
// Tries again after each "wait" (its delay plus 5 ms) while the next try
// still falls within `within` of the first; then the last decision.
Decision wait_start(Gate& gate, std::chrono::milliseconds within, const Sleep& sleep = {});
// Closes the breaker under the gate's lock.
void close_breaker(Gate& gate);
// status_json now, under the gate's lock.
json::Value snapshot(Gate& gate);

}  // namespace rez::restore_gate
