#pragma once
// Bringing a new commit into the working folder, which is at the same time
// the project's live store: never over local work git has not recorded nor
// over a file of this machine that git ignores, under the store's write lock,
// behind a journal (".local/apply.json") that lets the next sync finish or
// drop an apply a crash cut short, in bounded batches of whole-file writes.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.hpp"
#include "sync/errors/errors.hpp"
#include "sync/git/git.hpp"
#include "sync/objects/objects.hpp"

namespace rez::sync::integrate {

using Step = std::function<Result<void, IntegrateError>()>;

// What the owner of the project's store lends an apply.
struct StoreHooks {
  // Runs the step while holding the store's write lock; the step's result,
  // or the lock's own error.
  std::function<Result<void, IntegrateError>(const Step& step)> with_write_lock;
  // Tells the store which relative paths the sync changed.
  std::function<void(const std::vector<std::string>& paths)> paths_changed;
};

struct ApplyResult {
  enum class Kind { Applied, LocalChanges };
  Kind kind = Kind::Applied;
  // Applied: the paths of all changes, in change order. LocalChanges: the
  // paths whose local work is in the way, sorted.
  std::vector<std::string> paths;
};

// One write (a blob's content) or removal (no id).
struct FileOp {
  std::string path;
  std::optional<std::string> id;
  bool executable = false;  // the blob's mode is 100755
};

// At most this many operations, and this many bytes of blobs (a larger blob
// alone), go into one batch.
inline constexpr std::size_t kBatchOps = 200;
inline constexpr std::uint64_t kBatchBytes = 64ull << 20;

std::filesystem::path journal_path(const std::filesystem::path& project);

Result<ApplyResult, IntegrateError> apply(const git::GitCall& repo, const StoreHooks& hooks, const std::string& ours,
                                          const std::string& target,
                                          const std::vector<objects::TreeChange>& changes);
// True when an interrupted apply was settled (finished, or dropped because a
// file changed since); false when there was none to settle.
Result<bool, IntegrateError> recover(const git::GitCall& repo, const StoreHooks& hooks);
// Removals first, then writes, in batches; emptied folders above a removed
// file go too (never the project folder).
Result<void, IntegrateError> write_files(const git::GitCall& repo, const std::vector<FileOp>& ops,
                                         std::uint64_t batch_bytes = kBatchBytes);

}  // namespace rez::sync::integrate
