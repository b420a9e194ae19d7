#include "pipeline/pipeline_routes/releases.hpp"

#include <algorithm>

#include "project/collections/presets.hpp"
#include "project/project_store/project.hpp"
#include "v2/layout_records/layout.hpp"

namespace rez::pipeline_routes {

namespace {

bool declares(const std::vector<project::CollectionSpec>& specs) {
  return std::any_of(specs.begin(), specs.end(), [](const project::CollectionSpec& c) { return c.id == "releases"; });
}

}  // namespace

Status ensure_releases_collection(const std::filesystem::path& root, std::string_view project_id) {
  auto edited = project::edit_maybe(root, project_id, "releases_declare", [](project::Project& p) -> Result<project::Edit> {
    layout::AppliedCollections applied = layout::resolve_preset(p, p.meta.project_type);
    if (declares(applied.collections)) return project::Edit{json::Value(), false, false};
    const std::optional<layout::Preset> preset = layout::builtin_preset("coding-full");
    if (!preset) return fail("the coding preset has no releases collection");
    auto specs = layout::preset_collections(*preset);
    if (!specs) return fail(specs.error().message);
    auto found = std::find_if(specs->begin(), specs->end(), [](const project::CollectionSpec& c) { return c.id == "releases"; });
    if (found == specs->end()) return fail("the coding preset has no releases collection");
    if (p.collections.empty()) p.collections = std::move(applied.collections);
    p.collections.push_back(*found);
    return project::Edit{json::Value(json::Object{{"collection", "releases"}}), true, true};
  });
  if (!edited) return fail(edited.error().message);
  return {};
}

}  // namespace rez::pipeline_routes
