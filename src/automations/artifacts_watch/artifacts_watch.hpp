#pragma once
// The watcher of the trigger kind "event:artifacts": one worker thread reads
// the branch tips of each watched repository's remote (the one named
// "mossgate", else "origin", else the first) at most once a minute, without
// fetching, and starts one run per automation for each branch that moved
// and matches its pattern. The first read after arming only records.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automations/trigger_sources/glob.hpp"
#include "automations/trigger_sources/sources.hpp"

namespace rez::artifacts_watch {

namespace fs = std::filesystem;

struct HeadRef {
  std::string branch, hash;
};
// One line of `git ls-remote`: "<40 or 64 hex>\trefs/heads/<branch>".
std::optional<HeadRef> parse_head_line(std::string_view line);

// The remote's branch heads, or why not (refused: the remote turned the
// credentials down).
struct RemoteHeads {
  enum class Kind { Heads, AccessRefused, Failed } kind = Kind::Failed;
  std::string sentence;
  std::vector<HeadRef> heads;
};
// With the credentials the push-access resolver gives for the remote's
// address (none: refused), never prompting, 30 s at most; a failure is git's
// first non-blank error line.
RemoteHeads remote_heads(const fs::path& folder, const std::string& remote, const std::string& url);

// The repository's common git folder, canonical: one key for every worktree.
std::optional<fs::path> repo_key(const fs::path& folder);
bool commit_exists(const fs::path& folder, const std::string& commit);

// How often a repository is read and how long the worker sleeps (the tests
// shorten them).
void set_pacing(std::chrono::milliseconds poll_every, std::chrono::milliseconds tick);

// A push the service made itself: the runs start at once (marked own).
void notify_own_push(const fs::path& folder, const std::string& remote, const std::string& branch,
                     const std::optional<std::string>& before, const std::string& after);

// Registers the watcher as the trigger of "event:artifacts".
void register_kind();

// The registrations (automation id → registration) of the repository
// folder (paths compared part by part) whose branch pattern matches the
// branch, each with its id, in the map's order. The caller holds the
// registry's lock.
template <class Registration>
std::vector<std::pair<std::string, const Registration*>> matching_registrations(
    const std::map<std::string, Registration, std::less<>>& registrations, const fs::path& repository,
    std::string_view branch) {
  std::vector<std::pair<std::string, const Registration*>> out;
  for (const auto& [id, r] : registrations)
    if (r.repository == repository && trigger_sources::glob::matches(r.pattern, branch)) out.emplace_back(id, &r);
  return out;
}

}  // namespace rez::artifacts_watch
