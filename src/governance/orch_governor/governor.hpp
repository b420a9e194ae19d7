#pragma once
// The owner's limits and timings for the local orchestration executor: one
// JSON file per user (orch-governor.json in the configuration folder, or
// REZ_ORCH_GOVERNOR), read afresh by every user, so a change counts from
// the executor's next tick. Also the admission test the executor asks
// before it starts a ready node, and the machine's memory readings.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::orch_governor {

struct Governor {
  bool enabled = true;
  std::uint32_t max_per_orchestration = 3;
  std::uint32_t max_running = 6;
  std::map<std::string, std::uint32_t> per_vendor{
      {"antigravity", 2}, {"claude", 4}, {"codex", 4}, {"gemini", 2}, {"opencode", 2}};
  std::uint64_t min_free_mb = 4096;
  std::uint32_t max_agents_per_seat = 5;
  std::uint64_t tick_ms = 3000;
  std::int64_t heartbeat_ms = 30000;
  std::int64_t ask_after_ms = 120000;
  std::int64_t stall_after_ms = 600000;
  std::int64_t silent_ms = 1200000;
  std::uint32_t max_nudges = 2;
  std::int64_t close_after_ms = 120000;
  double max_memory_pressure = 30.0;
  std::uint32_t seat_restart_limit = 2;
  std::string seat_memory_max, seat_memory_high;
  std::string orchestrator_memory_max = "4G", orchestrator_memory_high = "3G";
  // The 19 keys in this order; every key defaults, unknown keys are skipped.
  static const json::Record<Governor>& json_record();
};

Governor defaults();

// REZ_ORCH_GOVERNOR when it holds more than white space (used as it is),
// else orch-governor.json in the configuration folder.
std::filesystem::path path();

// The file's governor; the defaults when it cannot be read (silently) or
// does not parse (with the warning "<path> cannot be read (<error>); the
// defaults are used" under "orch-exec").
Governor load();
Governor load_from(const std::filesystem::path& file);

// Every bounded field looked at in order; the sentences of all that fail
// joined with "; ", none when all pass.
std::optional<std::string> check(const Governor& g);

// The owner's change: each key of the object replaces the stored value,
// then the whole governor is checked and written (two-space indent, whole
// file). Refusals: "the governor is a JSON object", "'<key>' is not a
// governor setting", "the governor cannot take that: <error>", check()'s
// text, or the writer's. One process-wide lock is held around load, merge
// and write, so two changes at once both land.
Result<Governor> update(const json::Value& partial);
Result<Governor> update_at(const std::filesystem::path& file, const json::Value& partial);

// How many changes this process has written: the executor's loop looks at
// it while it waits, so a new beat counts at once.
std::uint64_t change_count();

// What the admission test weighs.
struct Load {
  std::optional<std::uint64_t> free_mb;
  std::optional<double> pressure;
  std::map<std::string, std::uint32_t> per_orchestration;
  std::map<std::string, std::uint32_t> per_vendor;
  std::uint32_t running = 0;
  static const json::Record<Load>& json_record();
};

struct Candidate {
  std::string orch;
  std::string vendor;
  double spent_usd = 0;
  std::optional<double> spend_cap_usd;
  std::uint32_t running = 0;  // the orchestration's own count, as the daemon reports it
  static const json::Record<Candidate>& json_record();
};

// None when the node may start now, else why it waits (first match wins).
std::optional<std::string> refusal(const Governor& g, const Load& load, const Candidate& c);
std::optional<std::string> pressure_refusal(const Governor& g, std::optional<double> pressure);

// The "some avg10" percentage of <proc>/pressure/memory; without it, the
// memory load of <proc>/meminfo mapped (80 % or less 0, L above 80 gives
// (L - 80) x 5, one decimal); none when neither can be read.
std::optional<double> memory_pressure(const std::filesystem::path& proc = "/proc");
// MemAvailable of <proc>/meminfo in whole MiB.
std::optional<std::uint64_t> free_memory_mb(const std::filesystem::path& proc = "/proc");

}  // namespace rez::orch_governor
