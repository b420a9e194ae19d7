#pragma once
// The query of the project routes that work in one worktree: GET
// /api/projects/:id/run-scripts, PUT and DELETE .../run-scripts/custom/:name,
// and (beside this module) GET /api/projects/:id/resumable and POST
// /api/projects/:id/center-tabs/:tab_id/resume.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::run_scripts {

// The worktree of the project whose folder is meant; none: the project's
// own folder.
struct ProjectWorktreeQuery {
  std::optional<std::string> worktree;
  static constexpr bool kQuery = true;
  static const json::Record<ProjectWorktreeQuery>& json_record();
};

}  // namespace rez::run_scripts
