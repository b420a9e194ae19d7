#pragma once
// The GitHub overview of a project: for the repositories its checkouts name
// (the origin and the submodules of `.gitmodules`, for one project, its tree
// or every project) what GitHub knows: the default branch, open pull
// requests with their checks and review, the latest Actions runs, open
// issues and releases. A failure of GitHub is a note or an entry's error,
// never the request's.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::deployments {

enum class Scope { Self, Tree, All };
// "self", "tree" or "all" exactly; "scope '<word>' must be one of: self,
// tree, all" otherwise. The caller trims and applies its default first.
Result<Scope> parse_scope(std::string_view word);
std::string_view scope_name(Scope s);
// A repository reference as a remote or a .gitmodules entry writes it, as
// GitHub's owner/name: an address through full_name_from_url; "./" and
// "../" forms against the base's owner/name, which must come out as
// exactly two parts ("../shared.git" of acme/app is acme/shared).
std::optional<std::string> resolve_repo_ref(std::string_view reference, const std::optional<std::string>& base);
// The ids of the projects a scope of the project takes in, the project
// itself first; the failure of a project that does not load.
Result<std::vector<std::string>> scope_ids(const std::filesystem::path& root, std::string_view project_id, Scope scope);
// The same projects' documents, read once by the listing that found them.
Result<std::vector<project::Meta>> scope_metas(const std::filesystem::path& root, std::string_view project_id,
                                               Scope scope);

// A GitHub repository a checkout names; `path` for a submodule.
struct RepoRef {
  std::string full_name;
  std::optional<std::string> path;
};

bool is_repo_full_name(std::string_view text);
std::string check_state_word(const json::Value* state);
std::string review_decision_word(const json::Value* decision);

// The rows of the overview's lists.
json::Value pr_item(const json::Value& node);
json::Value issue_item(const json::Value& node);
json::Value release_item(const json::Value& node);
json::Value run_item(const json::Value& run);

// The `.gitmodules` sections as (path, url) pairs, in order.
std::vector<std::pair<std::string, std::string>> gitmodules_pairs(std::string_view text);
// The checkout's repositories: the origin's first (when it is on GitHub),
// then its submodules', no name twice, at most 12; notes of what was left.
std::vector<RepoRef> github_repos(const std::optional<std::string>& origin, const std::optional<std::string>& gitmodules,
                                  std::vector<std::string>& notes);

// What the overview asks GitHub.
struct OverviewSource {
  std::function<bool()> connected;
  std::function<Result<json::Value>(const std::string& full_name)> repo_overview;
  std::function<Result<json::Value>(const std::string& full_name)> workflow_runs;
};
// GitHub itself (its token, GraphQL and REST at REZ_GITHUB_API_BASE), its
// answers kept 59 s per repository unless `refresh`.
OverviewSource live_source(bool refresh);

// {repos, connected, notes, generatedAt} of the repositories.
json::Object overview_payload(const OverviewSource& source, const std::vector<RepoRef>& repos,
                              std::vector<std::string> notes, const std::string& generated_at);

// The route's work: the failure text of a project that does not load.
Result<json::Value> github_overview(const std::filesystem::path& root, std::string_view project_id, Scope scope,
                                    bool refresh);

// One scoped thread per item, at most 12 at a time, results in item order.
std::vector<json::Value> in_parallel(std::size_t count, const std::function<json::Value(std::size_t)>& work);

}  // namespace rez::deployments
