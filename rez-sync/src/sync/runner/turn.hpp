#pragma once
// One sync turn of a project folder against a git remote: the address
// check, the project's sync lock (2 s), an interrupted apply settled, the
// merge tool's pending reports written as conflict records, a checkpoint,
// then up to five attempts of fetch, integrate, credential scan and push,
// waiting 0.5, 1, 2, 4 and 8 s after a push the remote refused because it
// moved. The scan always runs before a push (no allow list: nothing let
// through). The target form first looks whether there is anything to do,
// takes the target's lease, lets the target give the address and git's
// environment, and announces a push.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/result/result.hpp"
#include "sync/errors/errors.hpp"
#include "sync/git/git.hpp"
#include "sync/guard/scan.hpp"
#include "sync/integrate/journal.hpp"
#include "sync/integrate/merge.hpp"
#include "sync/repo/checkpoint.hpp"
#include "sync/target/target.hpp"

namespace rez::sync::runner {

using Sleeper = std::function<void(std::chrono::nanoseconds)>;

struct SyncParams {
  git::Pairs secret_env;  // masked in every captured text
  git::Pairs env;
  std::string receive_pack, upload_pack;  // GitEnv's
  SyncIdentity identity;
  StampClock clock;
  integrate::StoreHooks store_hooks;
  std::string remote;
  std::string tracking_ref;
  ProvenanceLookup provenance;
  Sleeper sleeper;
  // The allow set of the scan; absent: the project's allow list.
  std::optional<guard::AllowSet> allow;
  std::function<void()> before_push;
};

struct SyncOutcome {
  CheckpointResult checkpoint;
  std::vector<integrate::ConflictSummary> conflicts;
  std::string head;
  std::vector<guard::GuardHit> findings;
  std::optional<integrate::IntegrateOutcome> integrate;
  std::uint32_t attempts = 0;
  bool remote_missing = false;
  bool pushed = false;
};

struct RunError {
  enum class Kind { Git, Integrate, Busy, GaveUp };
  Kind kind = Kind::Git;
  git::GitError git;  // Git
  std::string text_;  // Integrate
  static RunError from(const IntegrateError& e);
  std::string text() const;
};

inline constexpr std::string_view kBusyText = "another sync of this project is running";
inline constexpr std::string_view kGaveUpText =
    "the remote kept moving; REZ gave up after five tries and will try again later";

Result<SyncOutcome, RunError> sync_turn(const std::filesystem::path& folder, const SyncParams& params);

// "refs/remotes/rez-<id>/main"
std::string tracking_ref(std::string_view target_id);
bool remote_ref_missing(const git::GitError& e);
// False when HEAD does not resolve; true when rev does not; else whether they differ.
bool head_differs(const git::GitCall& repo, const std::string& rev);

struct TargetSyncRequest {
  // Ask the target, known absent, or a known commit.
  enum class Hint { Ask, Absent, Known } hint = Hint::Ask;
  std::string known_head;
  std::string project;
  std::filesystem::path folder;
  std::string target_id;
  SyncIdentity identity;
  StampClock clock;
  integrate::StoreHooks store_hooks;
  ProvenanceLookup provenance;
  Sleeper sleeper;
  std::optional<guard::AllowSet> allow;
  std::function<void()> before_push;
  bool quick_check = false;
};

struct TargetSyncResult {
  enum class Kind { Unchanged, Synced, TargetFailed, RunFailed };
  Kind kind = Kind::Unchanged;
  std::optional<std::string> remote_head;  // Unchanged
  SyncOutcome outcome;                     // Synced
  bool event_recorded = false;             // Synced
  SyncError target_error;                  // TargetFailed
  RunError run_error;                      // RunFailed
};

TargetSyncResult sync_with_target(SyncTarget& target, const TargetSyncRequest& request);

}  // namespace rez::sync::runner
