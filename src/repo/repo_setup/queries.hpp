#pragma once
// The query records of a project's working-tree routes (/api/projects/:id/
// repo/...). A path is the decoded text as it came: the routes check it
// against the working tree.
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::repo_setup {

// One required path relative to the project's working tree: GET and DELETE
// of /repo/file, GET /repo/stat, and (beside this module) GET /artifact and
// GET /git/blame.
struct PathQuery {
  std::string path;
  static constexpr bool kQuery = true;
  static const json::Record<PathQuery>& json_record();
};

// GET /repo/tree: one folder level; the empty text (and no key) is the
// worktree's root.
struct TreeQuery {
  std::string path;
  static constexpr bool kQuery = true;
  static const json::Record<TreeQuery>& json_record();
};

}  // namespace rez::repo_setup
