#pragma once
// The presets as a project's readers see them: a new coding project seeded
// with its family's process and collections, and the collections that apply
// to a project (its own or those it inherits), each brought up to the
// canonical declarations. Replacing or merging a preset is the layout's
// (project/layout/presets_apply.hpp).
#include <optional>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "v2/layout_records/layout.hpp"
#include "v2/project_records/records.hpp"

namespace rez::layout {

// Seeds a fresh project from its family's seed preset: the process when it
// has none, the collections when it declares none. Whether anything was set.
bool apply_preset(project::Project& project, std::optional<std::string_view> family);

// The collections that apply: the project's own (inherited false), else its
// family's seed preset's (inherited true), else none; each upgraded and
// normalised as every reader needs them. Never fails.
struct AppliedCollections {
  std::vector<project::CollectionSpec> collections;
  bool inherited = false;
};
AppliedCollections resolve_preset(const project::Project& project, std::optional<std::string_view> family);

// The preset's collections and process as the project keeps them (a
// preset whose declarations do not read cannot be applied).
Result<std::vector<project::CollectionSpec>> preset_collections(const Preset& p);
Result<project::ProcessSpec> preset_process(const Preset& p);

}  // namespace rez::layout
