/*
 * Checks a requested worktree against what git lists now before it becomes a project's selection.
 * `select` resolves the project to its repository, `find_listed` matches the path there, and only
 * then are the registry changed and "worktrees" announced; a failure on the way leaves the old
 * selection standing.
 */
#include "repo/worktrees/registry.hpp"

#include <system_error>

#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/git/run.hpp"
#include "repo/git/runner.hpp"
#include "repo/git/worktree.hpp"
#include "repo/resolve/repo_report.hpp"
#include "service/bus/bus.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::worktrees {

namespace fs = std::filesystem;

std::vector<Worktree> parse_worktree_list(std::string_view porcelain) { return git::parse_worktree_list(porcelain); }

Result<std::vector<Worktree>> list_worktrees(const fs::path& repo) { return git::list_worktrees(repo); }

Result<Worktree> find_listed(const fs::path& repo, std::string_view path) {
  const std::string named(path);
  std::error_code ec;
  const fs::path wanted = fs::canonical(fs::path(named), ec);
  if (ec || !fs::is_directory(wanted, ec)) return fail("'" + named + "' is not a directory that exists");
  auto listed = list_worktrees(repo);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (const Worktree& w : *listed) {
    std::error_code wec;
    // Both sides are made canonical, so a path through a symbolic link still matches. A listed
    // worktree whose folder is gone sets `wec` and is passed over.
    if (fs::canonical(fs::path(w.path), wec) == wanted && !wec) return w;
  }
  return fail("'" + named + "' is not a current worktree of this project's repository");
}

Status select(Registry& registry, const fs::path& root, std::string_view project_id,
              const std::optional<std::string>& path) {
  if (!path) {
    // Clearing needs no project lookup, and is announced only if `clear` reports true.
    if (registry.clear(project_id)) bus::notify("worktrees");
    return {};
  }
  auto p = project_reads::get(root, project_id);
  if (!p) return fail(p.error().message);
  auto repo = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, p->meta.id);
  if (!repo) return fail(repo.error().message);
  auto found = find_listed(*repo, *path);
  if (!found) return std::unexpected(std::move(found.error()));
  registry.set(project_id, found->path);
  bus::notify("worktrees");
  return {};
}

}  // namespace rez::worktrees
