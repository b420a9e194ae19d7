#pragma once
// The seat routes: /api/agents (the roster and the start), the pane list,
// and one seat's status and end.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::seats {

// GET /api/agents/panes: the live panes, narrowed to a project and a
// worktree.
struct PanesQuery {
  std::optional<std::string> project;   // only the panes of this project
  std::optional<std::string> worktree;  // only the panes of this worktree
  static constexpr bool kQuery = true;
  static const json::Record<PanesQuery>& json_record();
};

// GET /api/agents/:name/output and /api/agents/panes/:pane_id/output: what
// to read of the screen (`source`) and how many lines.
struct OutputQuery {
  std::string source;
  std::optional<std::uint32_t> lines;
  static constexpr bool kQuery = true;
  static const json::Record<OutputQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::seats
