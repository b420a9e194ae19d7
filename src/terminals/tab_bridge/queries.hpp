#pragma once
// The query and body records of the centre tabs' routes that are this
// module's own.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::tab_bridge {

// GET /api/center-tabs/resume-plan: every durable binding of a centre tab to
// an agent session for the folder of a project (required; an empty id reads
// as the empty text) or of one of its worktrees, each classified.
struct ResumePlanQuery {
  std::string projectId;
  std::optional<std::string> worktree;
  static constexpr bool kQuery = true;
  static const json::Record<ResumePlanQuery>& json_record();
};

// POST /api/projects/:id/center-tabs/:tab_id/run: "start", "stop" or
// "restart" (the route refuses any other word).
struct RunControlBody {
  std::string action;
  static const json::Record<RunControlBody>& json_record();
};

// POST /api/projects/:id/center-tabs/:tab_id/split: the direction ("column"
// or "row", none: "column"), the command of the new pane and its title.
struct SplitBody {
  std::optional<std::string> dir;
  std::string command;
  std::optional<std::string> title;
  static const json::Record<SplitBody>& json_record();
};

}  // namespace rez::tab_bridge
