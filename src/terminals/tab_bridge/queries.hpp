#pragma once
// The query records of the centre tabs' routes that are this module's own.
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

}  // namespace rez::tab_bridge
