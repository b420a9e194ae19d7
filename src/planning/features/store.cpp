// The feature code's own writes.
#include "planning/features/store.hpp"

#include <algorithm>

#include "planning/features/readers.hpp"
#include "planning/features/spec.hpp"
#include "project/collections/writes.hpp"
#include "project/project_records/records.hpp"

namespace rez::features {

bool ensure_declared(project::Project& project, std::vector<project::CollectionSpec> resolved) {
  if (std::any_of(resolved.begin(), resolved.end(), [](const project::CollectionSpec& c) { return c.id == COLLECTION; }))
    return false;
  if (project.collections.empty()) project.collections = std::move(resolved);
  project.collections.push_back(canonical_spec());
  return true;
}

collections::RecordResult<json::Value> patch_feature(const std::filesystem::path& root, std::string_view project_id,
                                                     const json::Value& record, json::Object patch) {
  const json::Value* updated = record.find("updatedAt");
  patch.set("baseUpdatedAt", updated && updated->is_string() ? updated->as_string() : std::string());
  return collections::patch(root, project_id, COLLECTION, record_id(record), patch);
}

}  // namespace rez::features
