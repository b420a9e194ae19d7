// Seats and memory: their limits, their units, out-of-memory ends and the
// wait on memory pressure.
#include "seats/seat_supervisor/memory.hpp"

#include <map>
#include <mutex>
#include <thread>

#include "governance/orch_governor/governor.hpp"
#include "base/text/text.hpp"
#include "service/logs/logs.hpp"

namespace rez::seat_supervisor {

namespace ts = terminal_scope;

namespace {

// Memory limits are read from the governor by role and put on a seat's process, and the unit each
// seat runs in is remembered by name so that its end can be explained. note_unit and refresh_units
// fill the map, and take_unit empties an entry when it is used. That unit and start are what
// probe_unit needs, and its finding goes into exit_cause with the code and signal. wait_for_memory
// is separate and gets its clock, sleep and reading as functions.
struct UnitMap {
  std::mutex m;
  std::map<std::string, std::pair<std::string, std::int64_t>> by_seat;
};
UnitMap& unit_map() {
  static auto* u = new UnitMap();
  return *u;
}

}  // namespace

std::optional<ts::MemoryLimit> parse_memory_limit(std::string_view text) {
  const auto t = text::trim(text);
  if (t.empty()) return std::nullopt;
  auto parsed = ts::parse_limit(t);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<SeatMemoryLimits> memory_limits_for_role(const std::optional<std::string>& role,
                                                       const orch_governor::Governor& g) {
  SeatMemoryLimits l;
  l.orchestrator = role && is_orchestrator_role(*role);
  l.high = parse_memory_limit(l.orchestrator ? g.orchestrator_memory_high : g.seat_memory_high);
  l.max = parse_memory_limit(l.orchestrator ? g.orchestrator_memory_max : g.seat_memory_max);
  // An orchestrator gets a result even with both limits absent, so that its flag reaches the
  // caller.
  if (!l.orchestrator && !l.high && !l.max) return std::nullopt;
  return l;
}

std::optional<SeatMemoryLimits> memory_limits_for_role(const std::optional<std::string>& role) {
  return memory_limits_for_role(role, orch_governor::load());
}

ts::HoldLimits hold_limits(const SeatMemoryLimits& l) {
  ts::HoldLimits h;
  // bytes is itself optional, so an unlimited setting copies over as empty, just like an absent
  // one.
  if (l.high) h.high = l.high->bytes;
  if (l.max) h.max = l.max->bytes;
  return h;
}

std::optional<std::string> hold_seat(const std::string& name, const std::optional<std::string>& role, std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  // This also makes a second call for a held seat harmless: it finds the unit made by the first.
  if (auto unit = scope_unit_of(pid)) return unit;  // a systemd scope holds it already
  const auto limits = memory_limits_for_role(role);
  if (!limits) return std::nullopt;
  const auto h = hold_limits(*limits);
  // Reached by an orchestrator with both settings off or unset, where there is nothing to enforce.
  if (!h.high && !h.max) return std::nullopt;
  auto held = ts::contain(static_cast<pid_t>(pid), "rez-seat-" + name + ".scope", h);
  if (!held) {
    logs::warn("seat-supervisor", "seat '" + name + "' runs without its memory limits: " + held.error().message);
    return std::nullopt;
  }
  // This kind counts as success, so nothing is logged, but it isn't remembered and no unit is
  // reported for it.
  if (held->kind == ts::Hold::Kind::DataLimit) return std::nullopt;
  ts::remember_hold(*held);
  return held->unit;
}

void note_unit(const std::string& name, const std::string& unit, std::int64_t started) {
  std::lock_guard lk(unit_map().m);
  // An existing entry stays as it is, start time included, until take_unit removes it.
  unit_map().by_seat.try_emplace(name, unit, started);
}

void refresh_units(const std::vector<LiveSeat>& seats) {
  std::lock_guard lk(unit_map().m);
  for (const auto& s : seats) {
    if (unit_map().by_seat.contains(s.name) || s.pid == 0) continue;
    // Milliseconds become whole seconds, the map's measure: 1'700'000'000'000 is stored as
    // 1'700'000'000.
    if (auto unit = scope_unit_of(s.pid)) unit_map().by_seat.emplace(s.name, std::pair{*unit, s.started_ms / 1000});
  }
}

// The entry is removed as it is read. Since inserts never overwrite, a leftover entry would hide
// the unit of the next terminal of that name.
std::optional<std::pair<std::string, std::int64_t>> take_unit(const std::string& name) {
  std::lock_guard lk(unit_map().m);
  auto it = unit_map().by_seat.find(name);
  if (it == unit_map().by_seat.end()) return std::nullopt;
  auto out = it->second;
  unit_map().by_seat.erase(it);
  return out;
}

UnitFinding probe_unit(const std::string& unit, std::int64_t since) {
  // For a unit held here the hold's own count is final: a count of zero means Nothing, and
  // oom_cause isn't consulted.
  if (auto h = ts::held(unit)) return ts::oom_kills(*h) > 0 ? UnitFinding::OomKiller : UnitFinding::Nothing;
  switch (ts::oom_cause(unit, since)) {
    case ts::OomCause::Oomd: return UnitFinding::Oomd;
    case ts::OomCause::Kernel: return UnitFinding::OomKiller;
    case ts::OomCause::ClientRequest: return UnitFinding::FromOutside;
    case ts::OomCause::None: break;
  }
  return UnitFinding::Nothing;
}

// A finding outranks the signal, since a memory kill also shows up as a plain SIGKILL. The exit
// code is kept in every case.
ExitCause exit_cause(std::int32_t code, const std::optional<std::string>& signal, const std::optional<std::string>& unit,
                     UnitFinding finding) {
  const std::string where = unit.value_or("its scope");
  ExitCause c = cause_of(code, signal);
  switch (finding) {
    case UnitFinding::Oomd:
      c.kind = ExitCause::Kind::Oomd;
      c.unit_or_signal = where;
      break;
    case UnitFinding::OomKiller:
      c.kind = ExitCause::Kind::OomKiller;
      c.unit_or_signal = where;
      break;
    case UnitFinding::FromOutside:
      c.kind = ExitCause::Kind::Signal;
      c.unit_or_signal = "sent to " + where + " from outside, systemctl --user kill";
      break;
    case UnitFinding::Nothing: break;
  }
  return c;
}

std::uint32_t wait_for_memory(const MemoryWait& w) {
  using namespace std::chrono;
  // Five-second pauses against 300 seconds allow at most 60 when the clock moves only by the
  // pauses.
  const auto deadline = w.now() + seconds(300);
  std::uint32_t pauses = 0;
  auto above = w.above();
  while (above && w.now() < deadline) {
    w.pause(seconds(5));
    ++pauses;
    // Read again after each pause, the last one too, so pressure that falls right at the deadline
    // gives no warning.
    above = w.above();
  }
  if (above) logs::warn("seat-supervisor", "resuming after waiting five minutes: " + *above);
  return pauses;
}

MemoryWait machine_memory_wait() {
  MemoryWait w;
  // The governor is loaded for each reading, not once for the whole wait.
  w.above = [] { return orch_governor::pressure_refusal(orch_governor::load(), orch_governor::memory_pressure()); };
  w.pause = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  w.now = [] { return std::chrono::steady_clock::now(); };
  return w;
}

}  // namespace rez::seat_supervisor
