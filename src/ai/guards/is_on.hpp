#pragma once
// The guard catalogue and whether a guard is in force under a project's
// guard settings: the one decision the hook, the settings route, the run
// checkpoints and the stall watch all ask.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "v2/project_records/records.hpp"

namespace rez::guards {

// The levels in rank order: minimal, standard, strict.
using GuardLevel = project::guards::Level;
// A project's guard settings as stored; unset levels are standard for seats
// and minimal for tabs.
using Settings = project::guards::Settings;

// When a guard of the catalogue is on.
enum class Threshold { Level, Always, OptIn };

// One guard of the catalogue; `level` is its lowest level when the
// threshold is a level.
struct GuardRow {
  const char* id;
  const char* label;
  Threshold threshold;
  GuardLevel level;
  std::vector<const char*> events;
  const char* what;
};
// The eight guards, in the order every list of them keeps.
std::span<const GuardRow> catalogue();
const GuardRow* find_guard(std::string_view id);

std::optional<GuardLevel> parse_level(std::string_view text);
std::string_view level_name(GuardLevel l);
// The level in force for a seat or a tab agent, defaults applied.
GuardLevel level_in_force(const Settings& s, bool for_seat);

// An unknown guard is off; the fact gate is on only where the project opts
// in and does not also turn it off; an always-on guard is on whatever `off`
// says; a guard in `off` is off; otherwise the level in force decides.
bool is_on(const Settings& s, std::string_view id, bool for_seat);
// None when the settings may be stored, else the first problem as the
// person's sentence: `off` looked at first, then `optIn`.
std::optional<std::string> check_settings(const Settings& s);

}  // namespace rez::guards
