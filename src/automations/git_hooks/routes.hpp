#pragma once
// The git-hook trigger's routes: the hooks of a project's repository, their
// install and removal, and the hook's own call, which pokes the repository's
// watcher.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::git_hooks {

// GET /api/automations/git-hooks: the git hooks of the automations.
struct GitHooksQuery {
  std::optional<std::string> project;  // the project whose repository's hooks are reported
  static constexpr bool kQuery = true;
  static const json::Record<GitHooksQuery>& json_record();
};

// POST /api/automations/git-hooks/install and …/remove.
struct ProjectBody {
  std::string project;
  static const json::Record<ProjectBody>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::git_hooks
