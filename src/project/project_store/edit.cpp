/*
 * Runs a change to a project as one sequence under its write lock: load, apply the change, then
 * save and journal as the returned Edit asks. The first failing step ends the sequence with its
 * error. edit is the simpler form, whose change returns just the journal arguments.
 */
#include "project/changelog/changelog.hpp"
#include "project/locks/locks.hpp"
#include "project/project_store/project.hpp"

namespace rez::project {

Result<Project> edit_maybe(const std::filesystem::path& root, std::string_view id, std::string_view tool,
                           const MaybeChange& change) {
  if (auto ok = validate_id(id); !ok) return std::unexpected(ok.error());
  // Never unlocked: two changes at once would each save over the other.
  auto lock = locks::write_lock_waiting(root, id, "project");
  if (lock.refused()) return fail(lock.refusal());
  auto project = get(root, id);
  if (!project) return std::unexpected(project.error());
  // The change works on a loaded copy, so when it fails, its edits to the project are dropped
  // unsaved.
  auto done = change(*project);
  if (!done) return std::unexpected(done.error());
  if (done->save)
    if (auto saved = save(root, *project); !saved) return std::unexpected(saved.error());
  // Journalled after the save, so a failed save leaves no entry behind.
  if (done->journal)
    if (auto journalled = changelog::append(root, id, tool, done->args); !journalled)
      return std::unexpected(journalled.error());
  return std::move(*project);
}

Result<Project> edit(const std::filesystem::path& root, std::string_view id, std::string_view tool,
                     const Change& change) {
  return edit_maybe(root, id, tool, [&](Project& p) -> Result<Edit> {
    auto args = change(p);
    if (!args) return std::unexpected(args.error());
    return Edit{std::move(*args)};
  });
}

}  // namespace rez::project
