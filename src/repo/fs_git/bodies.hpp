#pragma once
// The JSON bodies of the Files view's git writes and their plain answers.
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "repo/git/more.hpp"
#include "repo/git/ops.hpp"

namespace rez::fs_git {

// POST /api/fs/git/stage, /unstage, /discard.
struct PathsBody {
  std::string repo;
  std::vector<std::string> paths;
  static const json::Record<PathsBody>& json_record();
};

// POST /api/fs/git/commit: `amend` true is refused.
struct CommitBody {
  std::string repo;
  std::string message;
  bool amend = false;
  static const json::Record<CommitBody>& json_record();
};

// POST /api/fs/git/branch.
struct BranchBody {
  std::string repo, action, name;
  std::optional<std::string> from;
  bool force = false;
  static const json::Record<BranchBody>& json_record();
};

// POST /api/fs/git/tag.
struct TagBody {
  std::string repo, action, name;
  std::optional<std::string> rev, message;
  static const json::Record<TagBody>& json_record();
};

// POST /api/fs/git/checkout: HEAD detached on a revision.
struct CheckoutBody {
  std::string repo, rev;
  static const json::Record<CheckoutBody>& json_record();
};

// POST /api/fs/git/sync: never a force, never a pull that rebases.
struct SyncBody {
  std::string repo, op;
  std::optional<std::string> mode, remote;
  std::optional<bool> track;
  static const json::Record<SyncBody>& json_record();
};

// POST /api/fs/git/merge/abort: the repository alone.
struct RepoBody {
  std::string repo;
  static const json::Record<RepoBody>& json_record();
};

// POST /api/fs/git/merge.
struct MergeBody {
  std::string repo, name;
  static const json::Record<MergeBody>& json_record();
};

// POST /api/fs/git/stash.
struct StashBody {
  std::string repo, action;
  std::optional<std::string> ref, message;
  bool include_untracked = false;
  static const json::Record<StashBody>& json_record();
};

struct RemotesAnswer {
  std::vector<git::RemoteEntry> remotes;
  static const json::Record<RemotesAnswer>& json_record();
};

struct OkAnswer {
  bool ok = true;
  static const json::Record<OkAnswer>& json_record();
};

struct CommitAnswer {
  bool ok = true;
  git::CommitEntry commit;
  static const json::Record<CommitAnswer>& json_record();
};

struct LogAnswer {
  std::vector<git::CommitEntry> commits;
  static const json::Record<LogAnswer>& json_record();
};

}  // namespace rez::fs_git
