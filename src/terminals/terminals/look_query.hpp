#pragma once
// The query of GET /api/terminal/look: the look a terminal pane opens with,
// for a project (without one only the shell and the machine's levels
// apply), a space (an id, "selected" or "all") and a shell (an id, "auto"
// for the shell the project opens in a new shell tab, "none" for an agent
// tab), each the decoded text as it came.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::terminals {

struct LookQuery {
  std::optional<std::string> project;
  std::optional<std::string> space;
  std::optional<std::string> shell;
  static constexpr bool kQuery = true;
  static const json::Record<LookQuery>& json_record();
};

}  // namespace rez::terminals
