#pragma once
// The agent-worktree registry: for every project of the projects folder
// with a git repository, that repository's worktrees (the main checkout and
// every linked one), and which worktree the person views each project in.
// One per process, in the control-plane state; everything is in memory (a
// restart starts empty and forgets the selections). It is fed by full scans
// (scan.hpp), per-repository refreshes and watchers on each repository's git
// directory, and the selection; every change is announced as "worktrees" on
// the change bus. The listing of a repository's worktrees and the selection
// over git are repo/worktrees' (its registry.hpp).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::worktrees {

// One entry of `git worktree list --porcelain`.
struct Worktree {
  std::string path;  // as git prints it
  std::string head;
  std::optional<std::string> branch;  // without refs/heads/, when on a branch
  // The canonical path joined with ".git" is the repository's git directory.
  bool is_main = false;
  bool operator==(const Worktree&) const = default;
  static const json::Record<Worktree>& json_record();
};

// A tracked project: its repository path as configured (trimmed), and the
// repository's canonical common git directory, or why there is none.
struct ProjectRepo {
  std::string repo;
  std::optional<std::filesystem::path> git_dir;
  std::optional<std::string> error;
  bool operator==(const ProjectRepo&) const = default;
};

// The last stored listing of one repository; generation orders listings.
struct RepoScan {
  std::vector<Worktree> worktrees;
  std::optional<std::string> error;
  std::uint64_t generation = 0;
};

// A repository's file-system watch (watch.cpp); dropping it stops the watch.
class Watcher;

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  explicit Registry(std::filesystem::path root = {}) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // ---- the selections, by project id ----
  void set(std::string_view project_id, std::string path);
  // Whether there was one to drop.
  bool clear(std::string_view project_id);
  std::optional<std::string> selected(std::string_view project_id) const;
  // Drops the selections of every project not in keep.
  void keep_selected(const std::set<std::string, std::less<>>& keep);

  // ---- what the scans keep; each map under its own lock, none held while
  // git runs ----
  mutable std::shared_mutex projects_m;
  std::map<std::string, ProjectRepo, std::less<>> projects;
  mutable std::shared_mutex scans_m;
  std::map<std::filesystem::path, RepoScan> scans;
  mutable std::shared_mutex run_paths_m;
  std::map<std::filesystem::path, std::filesystem::path> run_paths;  // where git runs for a repository
  std::mutex watchers_m;
  std::map<std::filesystem::path, std::shared_ptr<Watcher>> watchers;

  std::atomic<std::uint64_t> generation{0};
  // The first scan: run once; later callers wait for it.
  std::once_flag start_once;
  std::atomic<bool> started{false};
  std::atomic<bool> nudging{false};

 private:
  std::filesystem::path root_;
  mutable std::shared_mutex m_;
  std::map<std::string, std::string, std::less<>> selected_;
};

std::shared_ptr<Registry> make_registry(std::filesystem::path root = {});

}  // namespace rez::worktrees
