#pragma once
// The agent-worktree registry's selection: which worktree of its
// repository the person views each project in. Kept in memory for the
// process (a restart forgets it); the targets of a project are read in its
// selected worktree unless a caller names another.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::worktrees {

// One entry of `git worktree list --porcelain`.
struct Worktree {
  std::string path;  // as git prints it
  std::string head;
  std::optional<std::string> branch;  // without refs/heads/, when on a branch
  bool operator==(const Worktree&) const = default;
};

// The porcelain listing read into entries, in git's order.
std::vector<Worktree> parse_worktree_list(std::string_view porcelain);
// Runs `git worktree list --porcelain` in the repository (20 s at most);
// git's failure as its sentence.
Result<std::vector<Worktree>> list_worktrees(const std::filesystem::path& repo);

// The selections, by project id. Safe to share between threads.
class Registry {
 public:
  void set(std::string_view project_id, std::string path);
  // Whether there was one to drop.
  bool clear(std::string_view project_id);
  std::optional<std::string> selected(std::string_view project_id) const;

 private:
  mutable std::shared_mutex m_;
  std::map<std::string, std::string, std::less<>> selected_;
};

// With a path: the project's repository must list a worktree that is the
// same folder; git's spelling of it is stored. Refusals: the project's and
// its repository's sentences, git's, "'<path>' is not a directory that
// exists", "'<path>' is not a current worktree of this project's
// repository". Without: the selection is dropped. A change is announced as
// "worktrees" on the change bus.
Status select(Registry& registry, const std::filesystem::path& root, std::string_view project_id,
              const std::optional<std::string>& path);

std::shared_ptr<Registry> make_registry();

}  // namespace rez::worktrees
