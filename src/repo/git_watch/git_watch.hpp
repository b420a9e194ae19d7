#pragma once
// A repository's stamp: a text that changes whenever its work tree or its
// git state may have changed, so a panel asks for the status only then.
// The first stamp of a repository starts its watcher (inotify on the work
// tree's folders, at most 2,000, and on the git folders, on a thread named
// "rez-git-watch"); a repository that cannot be watched answers the
// signature of its git files with `watching` false and is tried again a
// minute later. A watcher idle for 90 s ends. Each watch has its own id,
// counted on from the wall clock's milliseconds when the service started,
// so a stamp of an earlier run of the service never equals one of this run.
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::git_watch {

struct GitWatchStatus {
  std::string stamp;
  std::string git;
  bool watching = false;
  static const json::Record<GitWatchStatus>& json_record();
};

inline constexpr std::size_t kMostFolders = 2000;

// "<mtime ms>-<size>" of a file (a time before 1970 counts as 0), "0-0"
// when it cannot be read.
std::string file_signature(const std::filesystem::path& file);
// The six file stamps of a repository's git folders (never an empty
// list): index, HEAD, MERGE_HEAD, FETCH_HEAD of the first, then packed-refs
// and config of the last (a worktree's own folder, then the common one).
std::vector<std::string> stamp_git_files(const std::vector<std::filesystem::path>& git_folders);
// Those six joined by ':', what a repository without a live watch answers.
std::string signature(const std::vector<std::filesystem::path>& git_folders);
// The work tree's folders, the ones git ignores and the .git folder left
// out; "more than 2000 folders" past the limit.
Result<std::vector<std::filesystem::path>> walk_folders(const std::filesystem::path& root);
// The stamp of a repository folder, starting its watch when none runs;
// never fails. It blocks (file-system work): callers run it on the
// blocking pool.
GitWatchStatus ensure(const std::filesystem::path& folder);
// The stamp, with the project noted as one to tell: every batch of changes
// the folder's watch counts publishes a "git" change for each project
// that subscribed to it (from the source "git").
GitWatchStatus subscribe(const std::filesystem::path& folder, const std::string& project_id);
// What a path that changed is: part of the work tree (in none of the git
// folders), of the git state (HEAD, the index, the configuration, merges
// and rebases, branches and remote branches), or ignored (objects, logs,
// hooks, tags, lock files, ...).
enum class Change { work_tree, git_state, ignored };
Change classify(const std::filesystem::path& path, const std::vector<std::filesystem::path>& git_folders);

// One running watch, shared by the registry, its callers and its thread.
struct GitWatch;
// The folder's registration is removed only when it is this very watch;
// then, with `failure`, the folder is not tried again for a minute.
void unregister(const std::filesystem::path& folder, const GitWatch* watch, bool failure);
// The folder is not tried again for a minute.
void record_failure(const std::filesystem::path& folder);

// {"stamp","git","watching"}.
std::string stamp_json(const GitWatchStatus& s);

}  // namespace rez::git_watch
