#pragma once
// Bringing another side's history into the project's main: refuses unsafe
// repository states, settles an interrupted apply, then up to date, a
// fast-forward or a merge commit made with plumbing (never git's own merge
// state), foreign things kept out, a record file added for every conflict,
// and the result applied through the journal.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "sync/errors/errors.hpp"
#include "sync/git/git.hpp"
#include "sync/integrate/journal.hpp"
#include "sync/merge/conflict.hpp"
#include "sync/repo/identity.hpp"

namespace rez::sync::integrate {

struct IntegrateContext {
  git::GitCall repo;  // runs in the project folder
  SyncIdentity identity;
  std::function<std::string()> clock;  // the project clock's current stamp
  StoreHooks hooks;
};

struct ConflictSummary {
  std::string id;
  std::string file;  // the record file
  std::string path;  // the conflicting path
  std::string description;
  std::optional<std::string> field;
  merge::ConflictKind kind = merge::ConflictKind::Body;
};

struct IntegrateOutcome {
  enum class Kind { UpToDate, FastForwarded, Merged, LocalChanges };
  Kind kind = Kind::UpToDate;
  std::string commit;              // FastForwarded: theirs; Merged: the merge commit
  std::vector<std::string> paths;  // changed paths; LocalChanges: the paths in the way
  std::vector<ConflictSummary> conflicts;
};

Result<IntegrateOutcome, IntegrateError> run(const IntegrateContext& ctx, const std::string& rev);

// The merged tree without foreign things (links, nested repositories,
// machine-local paths), each put back to ours or left out, and a parse
// conflict for each.
Result<std::pair<std::string, std::vector<merge::Conflict>>, git::GitError> drop_foreign(
    const git::GitCall& repo, const std::string& ours_tree, const std::string& merged_tree);
// The other side's item of an id collision under a new id beside it.
std::optional<std::pair<std::string, std::string>> copy_under_new_id(std::string_view discarded,
                                                                     const merge::Conflict& c);

// "sync: merge <10 of theirs> (<n> conflict[s])" with its trailers.
std::string merge_message(const std::string& theirs, std::size_t conflicts, const std::string& device,
                          const std::string& stamp);

}  // namespace rez::sync::integrate
