#pragma once
// The answer of GET /api/fs/git/status: the entries in the order
// conflicted, staged, unstaged, untracked (at most 5,000), the counts, the
// branch and the stamp.
#include <string_view>

#include "base/json/value.hpp"
#include "repo/git/status.hpp"
#include "repo/git_watch/git_watch.hpp"

namespace rez::fs_git {

inline constexpr std::size_t kStatusEntries = 5000;

// One entry: path, code, staged, origPath when it has one, lossy when the
// path had bytes that are not text; an unmerged one has code "U", then xy
// and conflicted.
json::Value status_entry_json(const git::GitStatusEntry& e, bool staged, bool conflicted);
json::Value status_answer(std::string_view repo, const git::GitStatus& st, const git_watch::GitWatchStatus& stamp);
// {repo, unchanged: true, stamp, git, watching}: a watched repository whose
// stamp is the one the caller had.
json::Value unchanged_answer(std::string_view repo, const git_watch::GitWatchStatus& stamp);

}  // namespace rez::fs_git
