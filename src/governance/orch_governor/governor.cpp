/*
 * Loads, checks and changes the limits of the orchestration executor, and decides from them
 * whether one more node may start. The settings live in a JSON file: load_from reads it with
 * defaults for whatever is missing, and update_at merges a partial object into it under
 * g_update_lock, checks the result and writes it back. A successful write raises g_changes, which
 * change_count exposes. refusal works only from its arguments; memory_pressure and free_memory_mb
 * give the two memory figures that a Load holds.
 */
#include "governance/orch_governor/governor.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "governance/machine/machine.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/config_path/config_path.hpp"
#include "service/logs/logs.hpp"
#include "terminals/terminal_scope/scope.hpp"

namespace rez::orch_governor {

namespace fs = std::filesystem;

const json::Record<Governor>& Governor::json_record() {
  using G = Governor;
  // The defaults come from a default-built Governor, so the member initializers in the header are
  // their one source; a new setting needs an initializer there and a field line here.
  static const Governor d;
  static const auto r = json::record<G>(
      "Governor", json::field("enabled", &G::enabled).defaults_to(d.enabled),
      json::field("maxPerOrchestration", &G::max_per_orchestration).defaults_to(d.max_per_orchestration),
      json::field("maxRunning", &G::max_running).defaults_to(d.max_running),
      json::field("perVendor", &G::per_vendor).defaults_to(d.per_vendor),
      json::field("minFreeMb", &G::min_free_mb).defaults_to(d.min_free_mb),
      json::field("maxAgentsPerSeat", &G::max_agents_per_seat).defaults_to(d.max_agents_per_seat),
      json::field("tickMs", &G::tick_ms).defaults_to(d.tick_ms),
      json::field("heartbeatMs", &G::heartbeat_ms).defaults_to(d.heartbeat_ms),
      json::field("askAfterMs", &G::ask_after_ms).defaults_to(d.ask_after_ms),
      json::field("stallAfterMs", &G::stall_after_ms).defaults_to(d.stall_after_ms),
      json::field("silentMs", &G::silent_ms).defaults_to(d.silent_ms),
      json::field("maxNudges", &G::max_nudges).defaults_to(d.max_nudges),
      json::field("closeAfterMs", &G::close_after_ms).defaults_to(d.close_after_ms),
      json::field("maxMemoryPressure", &G::max_memory_pressure).defaults_to(d.max_memory_pressure),
      json::field("seatRestartLimit", &G::seat_restart_limit).defaults_to(d.seat_restart_limit),
      json::field("seatMemoryMax", &G::seat_memory_max).defaults_to(d.seat_memory_max),
      json::field("seatMemoryHigh", &G::seat_memory_high).defaults_to(d.seat_memory_high),
      json::field("orchestratorMemoryMax", &G::orchestrator_memory_max).defaults_to(d.orchestrator_memory_max),
      json::field("orchestratorMemoryHigh", &G::orchestrator_memory_high).defaults_to(d.orchestrator_memory_high));
  return r;
}

const json::Record<Load>& Load::json_record() {
  // free_mb and pressure are optional and get no default: an absent value means unmeasured, which
  // refusal does not take as a ground to refuse.
  static const auto r = json::record<Load>(
      "Load", json::field("running", &Load::running).defaulted(),
      json::field("perOrchestration", &Load::per_orchestration).defaulted(),
      json::field("perVendor", &Load::per_vendor).defaulted(), json::field("freeMb", &Load::free_mb),
      json::field("pressure", &Load::pressure));
  return r;
}

const json::Record<Candidate>& Candidate::json_record() {
  using C = Candidate;
  static const auto r = json::record<C>(
      "Candidate", json::field("orch", &C::orch).defaulted(), json::field("vendor", &C::vendor).defaulted(),
      json::field("spentUsd", &C::spent_usd).defaulted(), json::field("spendCapUsd", &C::spend_cap_usd),
      json::field("running", &C::running).defaulted());
  return r;
}

Governor defaults() { return Governor{}; }

fs::path path() {
  // Trimming only decides whether the variable counts as set; the path itself is taken with its
  // white space.
  if (auto v = env::raw("REZ_ORCH_GOVERNOR"); v && !text::trim(*v).empty()) return fs::path(*v);
  return config::json_file_path("orch-governor.json");
}

namespace {

// Held by update_at from load to write. It covers this process only, since another process has its
// own mutex.
std::mutex g_update_lock;
std::atomic<std::uint64_t> g_changes{0};

std::optional<std::string> governor_read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The shortest decimal form of a number: 30, 12.5.
std::string governor_shortest(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

std::string governor_fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Empty or blank text passes and means that no size is given here; anything else, the word off
// included, is left to parse_limit.
bool governor_memory_text_ok(const std::string& t) {
  const auto s = text::trim(t);
  if (s.empty()) return true;
  return terminal_scope::parse_limit(s).has_value();
}

}  // namespace

Governor load_from(const fs::path& file) {
  auto text = governor_read_text(file);
  if (!text) return defaults();
  // This tests form, not range: check is not called, so a hand-edited tickMs of 100 loads as 100.
  auto g = json::read<Governor>(*text);
  if (!g) {
    logs::warn("orch-exec", file.string() + " cannot be read (" + g.error().text() + "); the defaults are used");
    return defaults();
  }
  return std::move(*g);
}

Governor load() { return load_from(path()); }

std::optional<std::string> check(const Governor& g) {
  std::vector<std::string> bad;
  constexpr std::int64_t week = 604800000;
  if (g.max_per_orchestration < 1 || g.max_per_orchestration > 64) bad.emplace_back("maxPerOrchestration is 1 to 64");
  if (g.max_running < 1 || g.max_running > 128) bad.emplace_back("maxRunning is 1 to 128");
  bool vendors_ok = true;
  // The counts are unsigned, so only the upper bound needs a test; 0 is allowed and bars the
  // vendor entirely.
  for (const auto& [name, n] : g.per_vendor)
    if (name.empty() || name.size() > 40 || n > 128) vendors_ok = false;
  if (!vendors_ok) bad.emplace_back("perVendor maps a vendor name to 0 to 128");
  if (g.max_agents_per_seat < 1 || g.max_agents_per_seat > 5)
    bad.emplace_back("maxAgentsPerSeat is 1 to 5 (the founder's cap, 50.66-Q05)");
  if (g.tick_ms < 500 || g.tick_ms > 60000) bad.emplace_back("tickMs is 500 to 60000");
  const std::pair<const char*, std::int64_t> durations[] = {{"heartbeatMs", g.heartbeat_ms},
                                                            {"askAfterMs", g.ask_after_ms},
                                                            {"stallAfterMs", g.stall_after_ms},
                                                            {"silentMs", g.silent_ms},
                                                            {"closeAfterMs", g.close_after_ms}};
  for (const auto& [name, v] : durations)
    if (v < 0 || v > week) bad.push_back(std::string(name) + " is 0 to a week");
  if (g.max_nudges > 10) bad.emplace_back("maxNudges is 0 to 10");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(g.max_memory_pressure >= 0 && g.max_memory_pressure <= 100))
    bad.emplace_back("maxMemoryPressure is 0 (off) to 100 percent");
  if (g.seat_restart_limit > 10) bad.emplace_back("seatRestartLimit is 0 to 10");
  const std::tuple<const char*, const std::string*, const char*> memory[] = {
      {"seatMemoryMax", &g.seat_memory_max, "6G"},
      {"seatMemoryHigh", &g.seat_memory_high, "5G"},
      {"orchestratorMemoryMax", &g.orchestrator_memory_max, "4G"},
      {"orchestratorMemoryHigh", &g.orchestrator_memory_high, "3G"}};
  for (const auto& [name, v, example] : memory)
    if (!governor_memory_text_ok(*v))
      bad.push_back(std::string(name) + " is a size such as " + example +
                    ", off, or empty for the machine's terminal.memory");
  if (bad.empty()) return std::nullopt;
  std::string out;
  for (const auto& s : bad) out += (out.empty() ? "" : "; ") + s;
  return out;
}

Result<Governor> update_at(const fs::path& file, const json::Value& partial) {
  std::lock_guard lock(g_update_lock);
  // Loading inside the lock keeps two changes apart: with an earlier read, the second writer would
  // put back the old value of the setting the first one changed.
  json::Value current = json::to_value(load_from(file));
  // The serialized defaults serve as the list of valid keys. Reading a record skips unknown keys,
  // so without this test a misspelt TickMs would be accepted and do nothing.
  const json::Value fresh = json::to_value(defaults());
  if (!partial.is_object()) return fail("the governor is a JSON object");
  for (const auto& [key, v] : partial.as_object()) {
    if (!fresh.find(key)) return fail("'" + key + "' is not a governor setting");
    // The value is replaced whole: sending perVendor with claude alone drops the limits of the
    // other vendors.
    current.as_object().set(key, v);
  }
  // The conversion back catches values a field cannot hold, such as a negative tickMs, before
  // check looks at ranges.
  auto merged = json::from_value<Governor>(current);
  if (!merged) return fail("the governor cannot take that: " + merged.error().text());
  // Nothing has touched the disk up to here, so a refused change leaves the old file as it was.
  if (auto bad = check(*merged)) return fail(*bad);
  if (!file.parent_path().empty())
    if (auto made = paths::create_dirs(file.parent_path(), true); !made) return fail(made.error().message);
  if (auto written = paths::write_atomic(file, json::write_pretty(json::to_value(*merged)) + "\n", 0600); !written)
    return fail(written.error().message);
  // Counted only after the write succeeded, so whoever sees a new count can load the new settings.
  g_changes.fetch_add(1);
  return std::move(*merged);
}

Result<Governor> update(const json::Value& partial) { return update_at(path(), partial); }

std::uint64_t change_count() { return g_changes.load(); }

std::optional<std::string> pressure_refusal(const Governor& g, std::optional<double> pressure) {
  // No reading, a line of 0 and a reading equal to the line all let the node through: 30.0 against
  // a line of 30 passes.
  if (!pressure || !(g.max_memory_pressure > 0) || !(*pressure > g.max_memory_pressure)) return std::nullopt;
  return "memory pressure is " + governor_fixed(*pressure, 1) + "% (some avg10), above the line of " +
         governor_shortest(g.max_memory_pressure) + "%: nothing new starts until it falls (systemd-oomd acts at 50%)";
}

// The tests go from the switch through money and counts to memory. Caps on counts compare with >=,
// because the node asked about would be one more: with a limit of 6, the sixth may start and the
// seventh waits.
std::optional<std::string> refusal(const Governor& g, const Load& load, const Candidate& c) {
  if (!g.enabled) return std::string("the executor is off (PUT /api/orchestrations/executor {enabled:true})");
  if (c.spend_cap_usd && c.spent_usd >= *c.spend_cap_usd)
    return "its orchestration spent $" + governor_fixed(c.spent_usd, 2) + " of its $" +
           governor_fixed(*c.spend_cap_usd, 2) + " cap";
  std::uint32_t n = c.running;
  // The count in the candidate and the one in the load may disagree, so the larger is used: 3
  // against 1 counts as 3.
  if (auto it = load.per_orchestration.find(c.orch); it != load.per_orchestration.end()) n = std::max(n, it->second);
  if (n >= g.max_per_orchestration)
    return "its orchestration runs " + std::to_string(n) + " nodes, the most it may at once (" +
           std::to_string(g.max_per_orchestration) + ")";
  if (load.running >= g.max_running)
    return "this machine runs " + std::to_string(load.running) + " nodes, the most it may at once (" +
           std::to_string(g.max_running) + ")";
  // A vendor without an entry in per_vendor has no limit of its own; one with a limit of 0 is
  // refused even when none of its nodes run.
  if (!c.vendor.empty())
    if (auto limit = g.per_vendor.find(c.vendor); limit != g.per_vendor.end()) {
      const auto it = load.per_vendor.find(c.vendor);
      const std::uint32_t count = it == load.per_vendor.end() ? 0 : it->second;
      if (count >= limit->second)
        return std::to_string(count) + " " + c.vendor + " nodes run, the most at once (" +
               std::to_string(limit->second) + ")";
    }
  // The floor itself is enough: with 4096, a reading of 4096 passes and 4095 is refused. Without a
  // reading the floor is not applied.
  if (load.free_mb && *load.free_mb < g.min_free_mb)
    return std::to_string(*load.free_mb) + " MiB of memory is available, under the floor of " +
           std::to_string(g.min_free_mb) + " MiB";
  return pressure_refusal(g, load.pressure);
}

std::optional<double> memory_pressure(const fs::path& proc) {
  if (auto psi = governor_read_text(proc / "pressure" / "memory")) {
    std::istringstream in(*psi);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("some ")) continue;
      const auto at = line.find("avg10=");
      if (at == std::string::npos) break;
      // Skips the six characters of avg10= to reach the number; from_chars then stops at the space
      // after it. If no number can be read, the loop ends and the meminfo estimate below is used.
      const char* b = line.data() + at + 6;
      double v = 0;
      auto [end, ec] = std::from_chars(b, line.data() + line.size(), v);
      if (ec == std::errc()) return v;
      break;
    }
  }
  auto m = machine::memory_status(proc);
  if (!m) return std::nullopt;
  // The cap at 100 keeps the mapped value within 0 to 100: a load of 87 gives 7 x 5 = 35, and 100
  // gives 100.
  const std::uint32_t l = std::min<std::uint32_t>(m->load_percent, 100);
  if (l <= 80) return 0.0;
  return std::round((l - 80) * 5.0 * 10.0) / 10.0;
}

std::optional<std::uint64_t> free_memory_mb(const fs::path& proc) {
  auto m = machine::memory_status(proc);
  if (!m) return std::nullopt;
  // The figure is in bytes; the shift divides by 1048576 and drops the remainder, so 4194304 kB
  // gives 4096.
  return m->available >> 20;
}

}  // namespace rez::orch_governor
