#pragma once
// The query records of the repository provider routes under
// /api/repos/:provider/, which browse a connected code-hosting provider's
// repositories.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::repos {

// GET /api/repos/:provider/list: search text (none lists instead of
// searching), the order ("updated", "created", "pushed" or "name"), the
// previous page's opaque cursor, one owner or namespace ("*": all of them),
// the visibility listed, how many repositories a page holds, and whether to
// list afresh instead of from the cache.
struct RepoListQuery {
  std::optional<std::string> q;
  std::optional<std::string> sort;
  std::optional<std::string> cursor;
  std::optional<std::string> namespace_;
  std::optional<std::string> visibility;
  std::uint32_t limit = 30;
  json::Flag refresh;
  static constexpr bool kQuery = true;
  static const json::Record<RepoListQuery>& json_record();
};

// GET repo, tree, commits and file of /api/repos/:provider/: the repository
// (owner and name, or namespace and name, joined by "/"), the branch, tag or
// commit to read at (for the commits none is the default branch), the file or
// folder, and how many commits. Each route decodes the whole record.
struct RepoFileQuery {
  std::string id;
  std::optional<std::string> ref;
  std::optional<std::string> path;
  std::optional<std::uint32_t> limit;
  static constexpr bool kQuery = true;
  static const json::Record<RepoFileQuery>& json_record();
};

// POST /api/repos/:provider/create: the new repository's name, where to make
// it (none, "" or "*": the person's own account), its description, whether
// it is private (the default), and the default branch asked of Ruz
// Irazuzaru.
struct CreateBody {
  std::string name;
  std::optional<std::string> namespace_;
  std::optional<std::string> description;
  bool private_ = true;
  std::optional<std::string> default_branch;
  static const json::Record<CreateBody>& json_record();
};

// The body of POST /api/repos/:provider/clone: the repository's id and,
// optionally, the new project's id and title.
struct CloneBody {
  std::string id;
  std::optional<std::string> project_id;
  std::optional<std::string> title;
  static const json::Record<CloneBody>& json_record();
};

}  // namespace rez::repos
