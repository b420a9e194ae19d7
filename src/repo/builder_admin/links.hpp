#pragma once
// The signed-in person's own projects on the hosted builder as repository
// rows (GET /api/builder/git-artifacts/mine): each builder project with a
// repository, the checkout on this machine when one is linked to it, newest
// push first.
#include <filesystem>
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

// One row per project of the platform's answer ({"projects": [...]}, else
// none) whose repository is an artifacts one with an address (kept without
// any user or token), matched to the local project whose zevireruProjectId
// is its id. lastPush is that checkout's last push ("local") when known,
// else the platform's updatedAt ("zevireru"). Newest first, those without
// a time last, equal times by name.
std::vector<ZevireruProjectLink> my_repos_list(const json::Value& platform, const std::vector<project::Meta>& local,
                                               const std::filesystem::path& root);
// The local project's last push to the builder from its repo-sync record,
// cut to whole seconds; none for an invalid id, no record or no push.
std::optional<std::string> local_last_push(const std::filesystem::path& root, std::string_view id);

void router(api::Routes& routes);

}  // namespace rez::builder_admin
