#pragma once
// Feeding the worktree registry: the full scan of every project, the
// refresh of one repository, the watch of its git directory, the first scan
// with the 60-second reconciliation thread, nudges, and the snapshot the
// routes answer. All of it blocks (git runs): call it off the I/O threads.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "repo/worktrees/registry.hpp"

namespace rez::worktrees {

// The canonical common git directory of the repository at `repo` (a
// trimmed, configured path), or the sentence why there is none.
Result<std::filesystem::path, std::string> resolve_git_dir(std::string_view repo);

// Every project under the registry's root: resolved, stale entries dropped,
// each distinct repository refreshed; "worktrees" announced when the
// tracked projects changed. A project list that cannot be read changes
// nothing.
void collect_all(Registry& r);
// Lists one repository's worktrees under a fresh generation and stores the
// listing unless a newer one is stored; then makes sure it is watched.
void refresh_repo(Registry& r, const std::filesystem::path& git_dir);
// The first scan, once per process (concurrent callers wait for it), then
// the thread "rez-worktrees-reconcile", which scans every 60 seconds.
void ensure_started(Registry& r);
// A full scan on the thread "rez-worktrees-nudge", once the first scan ran
// and unless a nudge is already under way.
void nudge(Registry& r);

// {kind, hint, command?}: what a listing or resolution failure means for
// the person, from its text.
json::Value classify_failure(std::string_view error, std::string_view repo);

// {"projects": [...]} sorted by project id, after ensure_started.
json::Value snapshot(Registry& r);

// ---- the watch (watch.cpp) ----

// Watches the git directory itself and its refs and worktrees folders (the
// two recursively) on the thread "rez-worktrees-watch": a quiet 250 ms after
// an event about HEAD, packed-refs, refs or worktrees refreshes the
// repository; refs or worktrees appearing or going re-arms the watch. Does
// nothing when the repository is watched already. A watch that cannot be set
// up is said once per run on standard error; the repository is then left
// to the full scans.
void watch_repo(Registry& r, const std::filesystem::path& git_dir);

}  // namespace rez::worktrees
