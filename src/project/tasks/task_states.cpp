#include "project/tasks/task_states.hpp"

#include "project/collections/item_states.hpp"
#include "project/project_store/project.hpp"

namespace rez::tasks {

Result<json::Value> task_states(const std::filesystem::path& root, std::string_view id) {
  auto there = project::exists(root, id);
  if (!there) return std::unexpected(to_error(there.error().message));
  if (!*there) return std::unexpected(to_error("no such project: " + std::string(id)));
  auto states = collections::item_states(root, id);
  if (!states) return std::unexpected(std::move(states.error()));
  return json::Value(json::Object{{"states", json::Value(collections::item_states_object(std::move(*states)))}});
}

}  // namespace rez::tasks
