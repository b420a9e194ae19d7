#include "project/project_store/new_record.hpp"

#include <utility>

#include "v2/project_records/ids.hpp"

namespace rez::project {

std::string creation_type(const std::optional<std::string>& type) {
  if (!type || *type == "electronics" || *type == "woodworking") return "coding";
  return *type;
}

Project new_record(std::string id, std::string title, const std::optional<std::string>& type) {
  Project p;
  p.meta.id = std::move(id);
  p.meta.title = std::move(title);
  p.meta.project_type = creation_type(type);
  // The type was set just above, so the optional holds a value; "woodworking" ends as "coding" in
  // both fields.
  p.meta.domain = *p.meta.project_type;
  p.meta.difficulty = "beginner";
  p.meta.version = 1;
  p.meta.archived = false;
  p.ai.skills.clear();
  p.ai.mcp = {"rez"};
  return p;
}

Project asset_owner_label(std::string_view id) {
  return new_record(std::string(id), settings_label(id), std::string("coding"));
}

}  // namespace rez::project
