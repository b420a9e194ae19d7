/*
 * Puts the store and changelog calls of the lifecycle operations behind small functions, so those
 * operations needn't include the headers themselves. Failures travel back as error values for the
 * caller to pass on.
 */
#include "project/project/lifecycle_deps.hpp"

#include <string>

#include "project/changelog/changelog.hpp"
#include "project/project/project.hpp"
#include "store/handle/handle.hpp"
#include "v2/project/store.hpp"

namespace rez::project::lifecycle {

namespace fs = std::filesystem;

// Opening has three outcomes: an error is passed on, an empty optional means the project has no
// folder store (false), and a handle means it has one (true).
Result<bool> folder_store(const fs::path& root, std::string_view id) {
  auto h = v2_project::open_folder(root, id);
  if (!h) return std::unexpected(h.error());
  return h->has_value();
}

Status journal(const fs::path& root, std::string_view id, std::string_view tool, json::Value args) {
  return changelog::append(root, id, tool, args);
}

// Asks for existence first, so that a failed lookup keeps its own error and only a clear "no"
// becomes the "no such project" sentence.
Result<Project> load(const fs::path& root, std::string_view id) {
  auto there = exists(root, id);
  if (!there) return std::unexpected(there.error());
  if (!*there) return fail("no such project: " + std::string(id));
  return get(root, id);
}

Status set_parent(const fs::path&, std::string_view, std::string_view) {
  // TODO(ptree): project_tree::set_parent once the project tree lands.
  return fail("sub-projects cannot be linked under a parent in this build yet");
}

Status mark_application(const fs::path&, std::string_view) {
  // TODO(ptree): application::set once applications land.
  return fail("projects cannot be marked as applications in this build yet");
}

Status reparent_children(const fs::path&, const Meta&) {
  // TODO(ptree): project_tree::reparent_children once the project tree lands.
  return {};
}

}  // namespace rez::project::lifecycle
