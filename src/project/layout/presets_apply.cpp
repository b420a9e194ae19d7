#include "project/layout/presets_apply.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "planning/cards/adr_spec.hpp"
#include "planning/features/collections.hpp"
#include "planning/plans/links.hpp"
#include "planning/process_doc/validate.hpp"
#include "planning/verify/releases_spec.hpp"
#include "project/collections/normalise.hpp"
#include "project/collections/specs.hpp"
#include "project/layout/resolve.hpp"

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

const json::Words<PresetMode>& json_words(PresetMode) {
  static const json::Words<PresetMode> w{{"replace", PresetMode::Replace}, {"merge", PresetMode::Merge}};
  return w;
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
  features::adjust_collections(out.collections, family);
  plans::ensure_plan_collections(out.collections, project);
  return out;
}

}  // namespace rez::layout
