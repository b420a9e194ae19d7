#pragma once
// The git review routes of a project: the history of one file and the
// commit of a selection (exactly the ticked files and hunks).
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::git_review {

// GET /api/projects/:id/git/file-history: the commits that touched a file,
// newest first, following renames. A missing `path` reads as empty.
struct FileHistoryQuery {
  std::string path;                     // the file's path in the project's repository
  std::optional<std::uint32_t> start;   // the first line of a range, 1-based, at HEAD
  std::optional<std::uint32_t> end;     // the last line of that range
  std::optional<std::uint64_t> limit;   // the most commits wanted
  std::optional<std::uint64_t> skip;    // how many commits to pass over first
  std::optional<std::string> worktree;  // the worktree to read
  static constexpr bool kQuery = true;
  static const json::Record<FileHistoryQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::git_review
