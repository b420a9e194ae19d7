#pragma once
// Branches, tags and HEAD: the listings, the checks before HEAD is left and
// the branch, tag and detached-checkout actions of the panels. The actions
// never force: no moved tag, no branch name git reads as a force, no
// switch over changes git will not overwrite.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "repo/git/run.hpp"

namespace rez::git {

struct HeadState {
  bool detached = false;
  std::optional<std::string> branch, hash, short_hash, subject;
  std::vector<std::string> tags;
  std::optional<std::string> previous_branch;
  std::uint32_t unsaved = 0;
  static const json::Record<HeadState>& json_record();
};
Result<HeadState> head_state(const std::filesystem::path& folder);
// Commits HEAD reaches that no branch, tag or remote-tracking ref does, up
// to 100; none when git cannot tell (its text in `why`).
std::optional<std::uint32_t> unsaved_count(const std::filesystem::path& folder, std::string* why = nullptr);
// A detached HEAD holding commits no other ref has may not be left (409);
// `target`: the commit a switch goes to (HEAD already on it may be left).
OpResult<void> check_leaving_head(const std::filesystem::path& folder, const std::optional<std::string>& target);

bool ref_exists(const std::filesystem::path& folder, const std::string& ref);
Result<std::vector<std::string>> remote_names(const std::filesystem::path& folder);
// The remotes with their addresses as configured (no insteadOf rewriting),
// in the configuration's order; none when there is no remote.
struct RemoteUrl {
  std::string name, url;
};
Result<std::vector<RemoteUrl>> remotes_with_urls(const std::filesystem::path& folder);
// A tag, branch, remote-tracking branch, full ref or revision as a full
// commit id, or the sentence why not.
Result<std::string> resolve_commit(const std::filesystem::path& folder, std::string_view rev);

struct TrackCounts {
  std::uint32_t ahead = 0, behind = 0;
  static const json::Record<TrackCounts>& json_record();
};
struct BranchEntry {
  std::string name;
  bool remote = false, current = false;
  std::optional<std::string> upstream;
  std::optional<TrackCounts> track;
  std::string short_hash, subject, when_rel;
  static const json::Record<BranchEntry>& json_record();
};
Result<std::vector<BranchEntry>> branches(const std::filesystem::path& folder);
// "create", "checkout" or "delete" a branch.
OpResult<void> branch_action(const std::filesystem::path& folder, std::string_view action, std::string_view name,
                             const std::optional<std::string>& from, bool force);
// The refusal of a name that starts with '+' (or whose part after the first
// '/' does): git reads it as a force when pushed.
std::optional<std::string> plus_branch_name(std::string_view name);

struct TagEntry {
  std::string name;
  bool annotated = false;
  std::optional<std::string> commit;
  std::string short_hash, subject;
  std::optional<std::string> tagger;
  std::string when_rel;
  static const json::Record<TagEntry>& json_record();
};
struct TagList {
  HeadState head;
  std::vector<TagEntry> tags;
  bool truncated = false;
  static const json::Record<TagList>& json_record();
};
Result<TagList> tags(const std::filesystem::path& folder);
std::optional<std::string> tag_target(const std::filesystem::path& folder, const std::string& name);
// The arguments of a new tag (annotated when the message is not empty); the
// one builder of the panels' tags and the release tags.
std::vector<std::string> tag_create_args(const std::string& name, const std::string& commit, const std::string& message);
// "create", "inspect" or "delete": the answer object.
OpResult<json::Value> tag_action(const std::filesystem::path& folder, std::string_view action, std::string_view name,
                                 const std::optional<std::string>& rev, const std::optional<std::string>& message);
// HEAD detached on a revision after check_leaving_head: the answer object
// (ok, detached, commit, short, subject, tags, from, previousBranch).
OpResult<json::Value> checkout_detached(const std::filesystem::path& folder, std::string_view rev);
// 409 for git's refusal to overwrite local changes, else 400.
OpError switch_failure(std::string text);
bool would_overwrite_local_changes(std::string_view text);

}  // namespace rez::git
