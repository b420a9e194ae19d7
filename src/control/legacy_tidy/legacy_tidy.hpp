#pragma once
// The retired terminal add-on's old routes: each answers 410 Gone naming
// the route that took its place.
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"

namespace rez::legacy_tidy {

struct Removed {
  std::string error = "removed";
  std::string hint;
  std::string moved;  // the route that replaced the path
  static const json::Record<Removed>& json_record();
};

// For a path under /api/<add-on> (its query left off): /agents… and
// /panes… moved under /api/agents, everything else to /api/agents.
Removed removed(std::string_view path);

}  // namespace rez::legacy_tidy
