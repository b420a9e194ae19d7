#include "ai/guards/is_on.hpp"

#include <algorithm>
#include <string>

namespace rez::guards {

using project::guards::Level;

std::optional<Level> guard_level(std::string_view id) {
  if (id == "stall-watch") return Level::Standard;
  return std::nullopt;
}

bool is_on(const project::guards::Settings& s, std::string_view id, bool for_seats) {
  if (id != "stall-watch") return false;
  const auto level = guard_level(id);
  if (!level) return true;
  if (std::find(s.off.begin(), s.off.end(), std::string(id)) != s.off.end()) return false;
  const Level in_force = for_seats ? s.seats.value_or(Level::Standard) : s.tabs.value_or(Level::Minimal);
  return static_cast<int>(in_force) >= static_cast<int>(*level);
}

}  // namespace rez::guards
