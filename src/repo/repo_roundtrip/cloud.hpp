#pragma once
// The hosted builder's cloud projects and this machine's checkouts of them:
// the records the builder sends, the projects not checked out here yet, a
// free local id from a name, and the quoted builder body of a refusal.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::api {
class Routes;
}
namespace rez::builder {
class ZevireruApi;
}

namespace rez::repo_roundtrip {

struct CloudRepo {
  std::string provider;
  std::string url;
  std::optional<std::string> default_branch;
  static const json::Record<CloudRepo>& json_record();
};

struct CloudProject {
  std::string id;
  std::string name;
  std::optional<std::string> kind;
  std::optional<CloudRepo> repo;
  static const json::Record<CloudProject>& json_record();
};

// The body of POST /api/zevireru/cloud-projects/:id/open.
struct OpenBody {
  std::optional<std::string> local_id;
  static const json::Record<OpenBody>& json_record();
};

// The builder's project page, followed by a project id.
inline constexpr std::string_view kProjectPage = "https://builder.mossgate.dev/projects/";

// The cloud projects no local project is linked to, in the builder's order.
std::vector<CloudProject> unlinked_cloud_projects(const std::vector<CloudProject>& cloud,
                                                  const std::vector<project::Meta>& local);
// The id a name gives (lower-case ASCII letters, digits and '_', one '-'
// for each run of anything else, none leading or trailing, at most 64;
// "cloud-project" when empty), then "-2" to "-999" until `taken` says no.
Result<std::string> free_project_id(std::string_view name, Result<bool> (*taken)(const std::filesystem::path&,
                                                                                 std::string_view),
                                    const std::filesystem::path& root);
// A body the builder sent, as a refusal may quote it: at most 2 KB, cut at a
// character, with every secret the service knows hidden.
std::string quoted_body(std::string_view body);

// What the routes ask of the project model above this floor: filled by
// app/control_plane.
struct ProjectSide {
  Result<bool> (*exists)(const std::filesystem::path& root, std::string_view id) = nullptr;
  Status (*create)(const std::filesystem::path& root, std::string_view id, std::string_view title) = nullptr;
  Status (*save)(const std::filesystem::path& root, const project::Project& project) = nullptr;
  // Removes a project made for a clone that then failed.
  Status (*remove)(const std::filesystem::path& root, std::string_view id) = nullptr;
  // The app the project last published, from its state document.
  std::optional<std::string> (*last_app_id)(const std::filesystem::path& root, std::string_view id) = nullptr;
};
void set_project_side(ProjectSide side);
// The side as set (the link's reading of it).
ProjectSide side_of_link();

// What putting the project's code into its cloud project's Ruz Irazuzaru
// repository came to; `hint` says why the code did not arrive, or what
// was only half done.
struct CodeStep {
  bool linked = false;  // pushed, and the platform took the repository record
  bool ready = false;   // repository and remote set up, nothing to push yet
  std::optional<std::string> hint, remote, url, branch;
  bool pushed = false;
  bool first_commit = false;
};
// The platform's repository made sure of, added as the builder's remote
// (origin when there is none, else mossgate or mossgate-builder; an origin
// elsewhere is never touched), a first commit made when the repository has
// none but has files, the current branch pushed and the platform told.
// Never fails: the hint says what happened.
CodeStep push_code_to_builder(const project::Meta& meta, std::string_view cloud, builder::ZevireruApi& api);
// The project linked to a cloud project on that platform, under the
// project's own lock: the recorded id offered (else one a builder template's
// repository names, else a fresh one), the platform's id recorded, cloud
// pushes wanted, the template document sent (once more on a version
// conflict), the last published app linked, the code step; {projectId,
// zevireruProjectId, pushed, failed, docsMirror, appLinked, repoLinked,
// repoReady, repoHint, repoRemote, repoUrl, repoBranch, repoPushed,
// repoFirstCommit}. Only the project document and the platform's project
// call fail it.
Result<json::Value> link_zevireru(const std::filesystem::path& root, builder::ZevireruApi& api, std::string_view id);

// A hosted repository to clone into a new project.
struct CloneAsk {
  std::string name;  // the repository's name: the id's and the title's source
  std::string url;
  std::optional<std::string> default_branch;
  std::optional<std::string> project_id;  // blank: a free id from the name
  std::optional<std::string> title;       // blank: the name
  std::optional<std::string> zevireru_project_id;
};
struct CloneMade {
  std::string project_id;
  std::filesystem::path path;
};
// Upstream: the clone itself failed (the project made for it is removed
// again); otherwise the request or the project model refused.
struct CloneRefusal {
  bool upstream = false;
  std::string sentence;
};
// The project made, the repository cloned where the code folder puts a
// clone, its default branch checked out and the folder recorded as the
// project's repository. A clone's sentence has every known secret hidden.
Result<CloneMade, CloneRefusal> clone_into_new_project(const std::filesystem::path& root, const CloneAsk& ask);

// The project's builder link cleared: {projectId, unlinked (an id was
// recorded), zevireruProjectId (that id, or null)}; a repo-sync.json in the
// project's folder stops wanting the cloud (none is made).
Result<json::Value> unlink_zevireru(const std::filesystem::path& root, std::string_view id);

void router(api::Routes& routes);

}  // namespace rez::repo_roundtrip
