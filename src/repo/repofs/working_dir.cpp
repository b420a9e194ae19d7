/*
 * Turns an optional folder name into a worktree choice and lets the resolver settle the project's
 * folder.
 */
#include "repo/repofs/working_dir.hpp"

namespace rez::repofs {

Result<resolve::Root> resolve_working_dir(const project::Project& p, std::optional<std::string_view> folder) {
  return resolve::target_working_dir(p.meta, folder ? resolve::WorktreeChoice::named(*folder) : resolve::WorktreeChoice::none());
}

}  // namespace rez::repofs
