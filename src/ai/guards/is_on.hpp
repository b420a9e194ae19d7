#pragma once
// Whether a guard is in force under a project's guard settings.
#include <optional>
#include <string_view>

#include "project/project_records/records.hpp"

namespace rez::guards {

// The level a guard asks for, none for a guard that is always on; the
// guard's id must be known (stall-watch: standard).
std::optional<project::guards::Level> guard_level(std::string_view id);
// On when the guard has no level; off when its id is in the settings' `off`
// list; otherwise when the level in force (seats: default standard; tabs:
// default minimal) reaches the guard's. An unknown guard is off.
bool is_on(const project::guards::Settings& settings, std::string_view id, bool for_seats);

}  // namespace rez::guards
