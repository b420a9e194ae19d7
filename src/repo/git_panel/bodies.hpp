#pragma once
// The JSON bodies of a project's Git tab writes (/api/projects/:id/git/...).
// `worktree` names a checkout as the repository's worktree list gives it;
// absent or blank is the project's repository itself.
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::git_panel {

// POST stage, unstage, discard.
struct TabPathsBody {
  std::vector<std::string> paths;
  std::optional<std::string> worktree;
  static const json::Record<TabPathsBody>& json_record();
};

// POST commit: `amend` true is refused.
struct TabCommitBody {
  std::string message;
  bool amend = false;
  std::optional<std::string> worktree;
  static const json::Record<TabCommitBody>& json_record();
};

// POST branch: "create", "checkout" or "delete".
struct TabBranchBody {
  std::string action, name;
  std::optional<std::string> from;
  bool force = false;
  std::optional<std::string> worktree;
  static const json::Record<TabBranchBody>& json_record();
};

// POST checkout: HEAD detached on a revision.
struct RevisionBody {
  std::string rev;
  std::optional<std::string> worktree;
  static const json::Record<RevisionBody>& json_record();
};

// POST tag: "create", "inspect" or "delete", on the repository itself.
struct TabTagBody {
  std::string action, name;
  std::optional<std::string> rev, message;
  static const json::Record<TabTagBody>& json_record();
};

// POST sync: "fetch", "pull" or "push".
struct TabSyncBody {
  std::string op;
  std::optional<std::string> mode, remote;
  std::optional<bool> track;
  std::optional<std::string> worktree;
  static const json::Record<TabSyncBody>& json_record();
};

// POST merge.
struct TabMergeBody {
  std::string name;
  std::optional<std::string> worktree;
  static const json::Record<TabMergeBody>& json_record();
};

// POST rebase: the ref to rebase onto.
struct NameBody {
  std::string name;
  static const json::Record<NameBody>& json_record();
};

// POST stash, always on the repository itself: untracked files go with a
// push unless `includeUntracked` is false.
struct TabStashBody {
  std::string action;
  std::optional<std::string> ref, message;
  bool include_untracked = true;
  static const json::Record<TabStashBody>& json_record();
};

// POST remote: add a remote, or repoint one with `replace`.
struct RemoteAddBody {
  std::string name, url;
  bool replace = false;
  static const json::Record<RemoteAddBody>& json_record();
};

// POST tools/launch.
struct ToolBody {
  std::string tool;
  static const json::Record<ToolBody>& json_record();
};

}  // namespace rez::git_panel
