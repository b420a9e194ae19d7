#pragma once
// The library's changing operations and the git steps under them, for its
// routes and tests (the small model for other modules is library.hpp).
// Each operation takes the library lock for its whole run.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ui/component_library/library.hpp"

namespace rez::component_library {

// Small file-system looks that never follow a link at the end, and the
// 500 of a failed file step ("<path>: <error>").
bool exists_at(const fs::path& p);
bool is_real_folder(const fs::path& p);
bool is_real_file(const fs::path& p);
ApiError file_error(const fs::path& p, const std::error_code& ec);

// git's exit success and its output (on failure its trimmed error output).
struct GitOutcome {
  bool succeeded = false;
  std::string text;
};
// git in the library folder, at most 60 s; 500 when git cannot run.
Result<GitOutcome, ApiError> git(const fs::path& root, const std::vector<std::string>& args);
// `git rm -r` of a path under sets/ (links resolved first), then what is
// left removed from disk; 500 "refused to remove a path outside sets/".
Result<void, ApiError> git_remove(const fs::path& root, const fs::path& path);

// A remote whose address is a Ruz Irazuzaru repository.
struct ArtifactsRemote {
  std::string name;
  std::string url;
  std::string host;
  std::string namespace_name;
  std::string repo;
};
// An https address without user or port, host ending .artifacts.cloudflare.net,
// path git/<namespace>/<repository>[.git].
std::optional<ArtifactsRemote> parse_artifacts_remote(std::string_view url);
// "mossgate", else "origin", else the first qualifying remote.
std::optional<ArtifactsRemote> artifacts_remote(const fs::path& root);
// {pushed, remote} or {pushed: false, reason}; 404 without a repository,
// 409 for a rejected push, 400 for another failure.
Result<json::Object, ApiError> send(const fs::path& root);

// Sets.
Result<json::Object, ApiError> create_set(const fs::path& root, std::optional<std::string> id, std::string label,
                                          Zevireru platform);
Result<json::Object, ApiError> rename_set(const fs::path& root, std::string_view id, std::optional<std::string> label,
                                          std::optional<std::string> new_id);
Result<json::Object, ApiError> remove_set(const fs::path& root, std::string_view id);

// Components.
Result<json::Object, ApiError> add_component(const fs::path& root, std::string_view set, std::string_view name);
Result<json::Object, ApiError> move_component(const fs::path& root, std::string_view set, std::string_view name,
                                              std::string_view to);
Result<json::Object, ApiError> rename_component(const fs::path& root, std::string_view set, std::string_view name,
                                                std::string_view new_name);
Result<json::Object, ApiError> remove_component(const fs::path& root, std::string_view set, std::string_view name);

// `git mv` inside the library, else a rename on disk.
Result<void, ApiError> move_path(const fs::path& root, const fs::path& from, const fs::path& to);
// Story titles "<old>/…" in the folder's stories and .mdx files made "<new>/…".
Result<void, ApiError> retitle_stories(const fs::path& folder, std::string_view old_set, std::string_view new_set);

// The provenance entries under a key ("<set>/<Name>", or "<set>/" for a whole set).
Result<void, ApiError> drop_provenance(const fs::path& root, std::string_view key);
Result<void, ApiError> rename_provenance(const fs::path& root, std::string_view old_key, std::string_view new_key);
// The rest of the key after the prefix (a prefix ending '/'), or "" for an
// equal key; none for no match.
std::optional<std::string> key_under(std::string_view key, std::string_view prefix);

// The compact listing for tools (?summary=1).
json::Object summary(const json::Object& listing, const std::optional<std::string>& set,
                     const std::optional<std::string>& q);

// The switch's parts: the workspace's (500 reply when its document cannot
// be read), a project's own "on"/"off" text (none when it has none or does
// not load), and the two together.
Result<bool, api::Failure> workspace_switch(const state::ControlPlaneState& state);
std::optional<std::string> project_switch(const state::ControlPlaneState& state, std::string_view project);
bool resolve_switch(const std::optional<std::string>& project_text, bool workspace);

// The components of one set (warnings appended).
std::vector<Component> list_set_components(const fs::path& root, const SetEntry& set, const json::Object& provenance,
                                           std::vector<std::string>& warnings);

}  // namespace rez::component_library
