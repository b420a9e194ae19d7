#pragma once
// The git trigger: one watcher thread per repository (shared by every
// automation whose project uses it) reads its refs every 2 seconds, or at
// once when a managed git hook pokes it, and starts a run of each
// automation whose trigger matches a branch that moved (a commit, a merge,
// a push) or a new tag.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automations/refs/ref_moves.hpp"
#include "automations/trigger_sources/sources.hpp"
#include "base/json/value.hpp"

namespace rez::git_trigger {

namespace fs = std::filesystem;

struct GitTrigger {
  std::vector<std::string> events;  // push, merge, tag
  std::string branch = "*";
  std::string remote = "local";
  std::vector<std::string> paths;
};
GitTrigger read_trigger(const json::Value& trigger);

// What one move of a ref means for one trigger: the event word, or none.
struct Matched {
  std::string event;
  std::string slot_key;  // "git:<event>:<ref>:<before or ->:<after>"
};
// `merged` when the new tip merges another line; `files` the changed paths
// (none: not known).
std::optional<Matched> match(const GitTrigger& t, const refs::RefMove& move, bool merged,
                             const std::optional<std::vector<std::string>>& files, std::size_t new_commits);

// The repository's key: its common git folder, canonical.
std::optional<fs::path> repository_key(const fs::path& folder);

// The watcher of the repository looks again after `delay` (a hook's call);
// false when no watcher runs for it.
bool poke(const fs::path& work_tree, std::chrono::milliseconds delay);

// The trigger source "git".
void register_kind();

// The registrations (automation id → registration) whose repository `key`
// is this folder, paths compared part by part, each copied with its id in
// the map's order. The caller holds the registry's lock.
template <class Registration>
std::vector<std::pair<std::string, Registration>> registrations_for_repo(
    const std::map<std::string, Registration, std::less<>>& registrations, const fs::path& repo) {
  std::vector<std::pair<std::string, Registration>> out;
  for (const auto& [id, r] : registrations)
    if (r.key == repo) out.emplace_back(id, r);
  return out;
}

}  // namespace rez::git_trigger
