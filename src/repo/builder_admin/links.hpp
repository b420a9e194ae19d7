#pragma once
// The signed-in person's own projects on the hosted builder as repository
// rows (GET /api/builder/git-artifacts/mine): each builder project with a
// repository, the checkout on this machine when one is linked to it, newest
// push first.
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "v2/project_records/records.hpp"

namespace rez::api {
class Routes;
}

namespace rez::builder_admin {

struct ZevireruProjectLink {
  std::string zevireru_project_id;
  std::string name;
  std::optional<std::string> kind;
  std::string provider;
  std::string url;
  std::optional<std::string> default_branch;
  std::optional<std::string> last_push;
  std::optional<std::string> last_push_from;
  std::optional<std::string> local_project_id;
  static const json::Record<ZevireruProjectLink>& json_record();
};

// One row per builder project that has a repository (`repo.url`), its
// address without any user or token, matched to the local project whose
// zevireruProjectId is its id, sorted by lastPush newest first (none last).
std::vector<ZevireruProjectLink> link_repos(const json::Array& projects, const std::vector<project::Meta>& local);

void router(api::Routes& routes);

}  // namespace rez::builder_admin
