/*
 * Asks whether the project exists before loading it, so an unknown id gets its own sentence while
 * other failures pass through unchanged.
 */
#include "project/project_store/existing.hpp"

#include <string>

#include "project/project_store/project.hpp"

namespace rez::project {

Result<Project> get_existing(const std::filesystem::path& root, std::string_view id) {
  auto there = exists(root, id);
  if (!there) return std::unexpected(there.error());
  if (!*there) return fail("no such project: " + std::string(id));
  return get(root, id);
}

}  // namespace rez::project
