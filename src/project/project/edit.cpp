/*
 * Runs one change as a single sequence under the project's write lock: load, let the caller's
 * function alter the copy, save, then journal. The first step that fails returns its error and the
 * later ones don't run.
 */
#include "project/changelog/changelog.hpp"
#include "project/locks/locks.hpp"
#include "project/project/project.hpp"

namespace rez::project {

Result<Project> edit(const std::filesystem::path& root, std::string_view id, std::string_view tool,
                     const Change& change) {
  if (auto ok = validate_id(id); !ok) return std::unexpected(ok.error());
  // Never unlocked: two changes at once would each save over the other.
  auto lock = locks::write_lock_waiting(root, id, "project");
  if (lock.refused()) return fail(lock.refusal());
  auto project = get(root, id);
  if (!project) return std::unexpected(project.error());
  // What the function returns becomes the changelog entry's args; its error drops the altered copy
  // unsaved.
  auto args = change(*project);
  if (!args) return std::unexpected(args.error());
  if (auto saved = save(root, *project); !saved) return std::unexpected(saved.error());
  if (auto journalled = changelog::append(root, id, tool, *args); !journalled)
    return std::unexpected(journalled.error());
  return std::move(*project);
}

}  // namespace rez::project
