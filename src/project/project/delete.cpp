/*
 * Deletes a project by moving its folder to the trash, then clears its worktrees, tells listeners
 * and re-parents its children. The record is read first, because its meta is still needed once the
 * folder has gone. Until the move, a failure ends the call with an error; after it, trouble with
 * worktrees or children no longer changes the result, which is the project's new place in the
 * trash.
 */
#include "project/project/delete.hpp"

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "service/bus/bus.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/project_store/existing.hpp"
#include "project/project_store/project.hpp"
#include "project/project_tree/tree.hpp"
#include "repo/code_folder/code_folder.hpp"
#include "repo/git/upkeep.hpp"
#include "service/logs/logs.hpp"
#include "storedb/razud/razud.hpp"
#include "v2/project/document.hpp"
#include "v2/project/store.hpp"

namespace rez::project {

namespace fs = std::filesystem;

namespace {

// Absent, empty and blank values all come out as none; others lose the blanks around them.
std::optional<std::string> not_blank(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The folders <x>/.worktrees/<id> that hold worktrees of the repository
// made for this project; none when git cannot list them.
std::vector<fs::path> project_worktree_folders(const fs::path& repo, std::string_view id) {
  std::vector<fs::path> out;
  for (const auto& wt : code_folder::repo_worktree_paths(repo)) {
    // For a worktree /r/.worktrees/p/fix and id "p" this gives /r/.worktrees/p. Two worktrees in
    // that folder give it twice; the caller drops repeats.
    const fs::path parent = wt.parent_path();
    if (parent.filename() == std::string(id) && parent.parent_path().filename() == ".worktrees")
      out.push_back(parent);
  }
  return out;
}

}  // namespace

// Looks in three places: under the projects root, by the resolved code folder, and wherever git
// lists worktrees of the repository for this id. Worktrees that git does not remove are moved into
// `trash`.
void worktree_cleanup(const fs::path& root, std::string_view id, const Meta& meta, const fs::path& trash) {
  const auto repo = not_blank(meta.repo);
  std::vector<fs::path> candidates{code_folder::worktrees_dir(root, id)};
  if (auto code = code_folder::resolve(root, &meta, {}); code && *code)
    candidates.push_back(code_folder::worktrees_dir(**code, id));
  if (repo)
    for (auto& f : project_worktree_folders(*repo, id)) candidates.push_back(std::move(f));
  std::set<fs::path> seen;
  for (const auto& folder : candidates) {
    // The same folder can come from more than one source; the comparison is by normalised spelling
    // and does not resolve links.
    if (!seen.insert(folder.lexically_normal()).second) continue;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    bool stuck = false;
    // The entries are collected before any is touched, since the next loop removes and moves them
    // out of the folder being listed.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (std::error_code e2; it->is_directory(e2)) entries.push_back(it->path());
    for (const auto& entry : entries) {
      if (repo && git::worktree_remove(*repo, entry, false)) continue;
      std::error_code e3;
      // An entry that is gone by now needs no move and must not count as stuck.
      if (!fs::is_directory(entry, e3)) continue;
      const fs::path into = trash / "worktrees" / entry.filename();
      fs::create_directories(into.parent_path(), e3);
      if (paths::move_path(entry, into).kind != paths::MoveOutcome::Kind::Moved) stuck = true;
    }
    // Folders moved by hand are still in git's own list; pruning drops the entries whose folder no
    // longer exists.
    if (repo) (void)git::worktree_prune(*repo);
    // One entry that could not be moved keeps the whole folder, as removing the tree would destroy
    // it.
    if (!stuck) (void)paths::remove_tree(folder);
  }
}

Result<fs::path> delete_project(const fs::path& root, std::string_view id) {
  auto doc = get_existing(root, id);
  if (!doc) return std::unexpected(doc.error());
  const Meta meta = doc->meta;

  auto dir = project_dir(root, id);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // A readable record is not enough: the move below needs a real folder.
  if (!fs::is_directory(*dir, ec)) return fail("no such project: " + std::string(id));
  auto store = v2_project::open_folder(root, id);
  if (!store) return std::unexpected(store.error());
  const fs::path base = *store ? root / ".rez" / "trash" : root / ".trash";
  fs::create_directories(base, ec);
  if (ec) return fail("create .trash: " + ec.message());
  auto moved = move_to_trash(*dir, base, id, trash_stamp(time::now_rfc3339()));
  if (!moved) return fail("move " + dir->string() + " to the trash: " + moved.error().message());
  if (*store) v2_project::forget_project(***store);
  worktree_cleanup(root, id, meta, *moved);
  bus::publish_projects_changed();

  razud::note_file_activity(root, id);
  bus::advance_projects_generation();
  bus::notify_project(std::string(id), "*");
  bus::notify("projects");
  // Only logged on failure: the project is already in the trash, and an error here would report a
  // finished deletion as failed.
  if (auto re = project_tree::reparent_children(root, meta); !re)
    logs::warn("project-tree", "could not re-parent the children of deleted project '" + std::string(id) +
                                   "': " + re.error().message);
  return *moved;
}

}  // namespace rez::project
