#include "project/collections/presets.hpp"

#include "base/json/record.hpp"
#include "project/collections/adr_spec.hpp"
#include "project/collections/feature_spec.hpp"
#include "project/collections/normalise.hpp"
#include "project/collections/plan_specs.hpp"
#include "project/collections/releases_spec.hpp"

namespace rez::layout {

// The preset's collections and process as the project keeps them. The
// shipped and saved presets pass the collection check when they are read,
// so a declaration that does not read is a preset that cannot be applied.
Result<std::vector<project::CollectionSpec>> preset_collections(const Preset& p) {
  std::vector<project::CollectionSpec> out;
  out.reserve(p.collections.size());
  for (const json::Value& c : p.collections) {
    auto spec = json::from_value<project::CollectionSpec>(c);
    if (!spec) return fail("preset '" + p.id + "': a collection does not read: " + spec.error().detail());
    out.push_back(std::move(*spec));
  }
  return out;
}

Result<project::ProcessSpec> preset_process(const Preset& p) {
  auto process = json::from_value<project::ProcessSpec>(p.process);
  if (!process) return fail("preset '" + p.id + "': its process does not read: " + process.error().detail());
  return std::move(*process);
}

bool apply_preset(project::Project& project, std::optional<std::string_view> family) {
  auto seed = preset_by_name(family);
  if (!seed) return false;
  bool applied = false;
  if (!project.process)
    if (auto process = preset_process(*seed)) {
      project.process = std::move(*process);
      applied = true;
    }
  if (project.collections.empty())
    if (auto list = preset_collections(*seed); list && !list->empty()) {
      project.collections = std::move(*list);
      applied = true;
    }
  return applied;
}

AppliedCollections resolve_preset(const project::Project& project, std::optional<std::string_view> family) {
  AppliedCollections out;
  if (!project.collections.empty()) {
    out.collections = project.collections;
  } else if (auto seed = preset_by_name(family)) {
    if (auto list = preset_collections(*seed)) {
      out.collections = std::move(*list);
      out.inherited = true;
    }
  }
  for (project::CollectionSpec& c : out.collections) {
    decisions::upgrade_adr_spec(c);
    release::upgrade_releases_spec(c);
    collections::normalise_spec(c);
  }
  // The `features` declaration brought up to the canonical one (a "coding"
  // project without it gets it).
  features::ensure_preset_collection(out.collections, family);
  plans::ensure_plan_collections(out.collections, project);
  return out;
}

}  // namespace rez::layout
