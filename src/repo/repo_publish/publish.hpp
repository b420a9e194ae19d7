#pragma once
// A project's first commit (POST /api/projects/:id/repo/first-commit) and
// its publishing as a GitHub repository (POST …/repo/publish): the request
// and answer records, and what the routes ask of the floors above and of
// the GitHub client, filled by app/control_plane.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::api {
class Routes;
}

namespace rez::repo_publish {

struct FirstCommitBody {
  std::optional<std::string> message;
  static const json::Record<FirstCommitBody>& json_record();
};

struct RepoPublishBody {
  std::optional<std::string> name;
  std::optional<std::string> visibility;
  std::optional<std::string> description;
  std::optional<bool> commit;  // absent: true
  static const json::Record<RepoPublishBody>& json_record();
};

struct RepoPublishResult {
  std::string html_url;
  std::string clone_url;
  std::string owner;
  std::string name;
  bool remote_added = false;
  bool committed = false;
  bool pushed = false;
  std::optional<std::string> reason;
  static const json::Record<RepoPublishResult>& json_record();
};

// The GitHub repository publishing made or found.
struct GithubRepo {
  std::string html_url, clone_url, owner, name;
  bool created = false;
};
// Why the repository could not be had: `taken` when the name belongs to
// another account (409), else the client's sentence (400).
struct GithubRefusal {
  bool taken = false;
  std::string sentence;
};
struct GithubSide {
  // The connected account's token; none when GitHub is not connected.
  std::optional<std::string> (*token)() = nullptr;
  // Creates the repository under the token's account, or reuses the one of
  // that name the account already owns.
  std::expected<GithubRepo, GithubRefusal> (*create_or_reuse)(std::string_view token, std::string_view name,
                                                              bool is_private,
                                                              const std::optional<std::string>& description) =
      nullptr;
};
void set_github_side(GithubSide side);

struct ProjectSide {
  Status (*save)(const std::filesystem::path& root, const project::Project& project) = nullptr;
  Status (*changelog)(const std::filesystem::path& root, std::string_view id, std::string_view tool,
                      const json::Value& args) = nullptr;
  // Asks the checkpoint pusher to send the project's new commit on (unset:
  // nothing is asked).
  void (*commit_made)(const std::filesystem::path& root, std::string_view id) = nullptr;
};
void set_project_side(ProjectSide side);

// The repository name publishing gives a project: `name` trimmed, else the
// id; 1 to 100 of ASCII letters, digits, '_', '.', '-', or the sentence.
Result<std::string> repository_name(const std::optional<std::string>& name, std::string_view id);

void router(api::Routes& routes);

}  // namespace rez::repo_publish
