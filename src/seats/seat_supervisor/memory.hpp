#pragma once
// The memory side of supervised seats: the limits a seat's scope gets from
// the executor's governor, the units the seats run in, why a seat's
// terminal ended given its unit, and the wait for memory pressure to fall
// before a seat is resumed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "seats/seat_supervisor/seat_supervisor.hpp"
#include "terminals/terminal_scope/hold.hpp"
#include "terminals/terminal_scope/scope.hpp"

namespace rez::orch_governor {
struct Governor;
}

namespace rez::seat_supervisor {

// Absent when the trimmed text is empty or not a size; else no limit or a size.
std::optional<terminal_scope::MemoryLimit> parse_memory_limit(std::string_view text);

struct SeatMemoryLimits {
  std::optional<terminal_scope::MemoryLimit> high, max;
  bool orchestrator = false;
};
// The orchestrator limits for an orchestrator role, the seat limits
// otherwise; none for a seat with neither set.
std::optional<SeatMemoryLimits> memory_limits_for_role(const std::optional<std::string>& role,
                                                       const orch_governor::Governor& g);
std::optional<SeatMemoryLimits> memory_limits_for_role(const std::optional<std::string>& role);
// What a hold is given: the sizes; "no limit" and absent are none.
terminal_scope::HoldLimits hold_limits(const SeatMemoryLimits& l);
// The seat's process held to its role's limits unless a systemd scope holds
// it already: the unit it runs in now ("rez-seat-<name>.scope" when held
// here), or none. A hold that fails is logged and the seat runs unheld.
std::optional<std::string> hold_seat(const std::string& name, const std::optional<std::string>& role, std::uint32_t pid);

// The seat-name to (unit, start in Unix seconds) map.
void note_unit(const std::string& name, const std::string& unit, std::int64_t started);
// The live seats (name, pid, terminal start in Unix milliseconds) the
// sweep looks at; a seat already in the map keeps its entry.
struct LiveSeat {
  std::string name;
  std::uint32_t pid = 0;
  std::int64_t started_ms = 0;
};
void refresh_units(const std::vector<LiveSeat>& seats);
// One pass over the records: a "running" record whose seat is live (as
// `live_of` finds it by name) learns its terminal's process, start (whole
// seconds) and scope unit when the process changed or a unit was found;
// a record that has both already, and every other state, is left alone.
// Blocking: file work, and the unit looked up through `unit_of`.
void refresh_processes(const std::function<std::optional<LiveSeat>(const std::string&)>& live_of,
                       const std::function<std::optional<std::string>(std::uint32_t)>& unit_of = scope_unit_of);
std::optional<std::pair<std::string, std::int64_t>> take_unit(const std::string& name);

// What a look at a seat's unit found.
enum class UnitFinding : std::uint8_t { Oomd, OomKiller, FromOutside, Nothing };
// The hold's own count for a unit held here, else the unit's journal since `since`.
UnitFinding probe_unit(const std::string& unit, std::int64_t since);
// The cause of a seat's end from its code, signal, unit and the finding.
ExitCause exit_cause(std::int32_t code, const std::optional<std::string>& signal, const std::optional<std::string>& unit,
                     UnitFinding finding);

// Before a resume: while the governor's sentence says the memory pressure is
// above its line, `pause` 5 s and read again, for at most 300 s; then
// "resuming after waiting five minutes: <sentence>" at warn and on. The
// number of pauses taken.
struct MemoryWait {
  std::function<std::optional<std::string>()> above;  // the governor's sentence, none when below
  std::function<void(std::chrono::seconds)> pause;
  std::function<std::chrono::steady_clock::time_point()> now;
};
std::uint32_t wait_for_memory(const MemoryWait& w);
// The governor and /proc/pressure/memory, real time.
MemoryWait machine_memory_wait();

}  // namespace rez::seat_supervisor
