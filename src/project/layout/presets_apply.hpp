#pragma once
// Presets reaching projects: a new coding project seeded with its family's
// process and collections, the collections that apply to a project (its own
// or those it inherits), and a preset applied to an existing project by
// replacing its layout or merging into it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "project/config/workspace.hpp"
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

enum class PresetMode { Replace, Merge };
const json::Words<PresetMode>& json_words(PresetMode);

struct PresetReport {
  std::vector<std::string> collections_added;
  std::vector<std::string> collections_kept;
  bool process_replaced = false;
};

// The preset's collections and process as the project keeps them (a
// preset whose declarations do not read cannot be applied).
Result<std::vector<project::CollectionSpec>> preset_collections(const Preset& p);
Result<project::ProcessSpec> preset_process(const Preset& p);

// Replaces the project's layout, collections and process with the preset's
// (collections that still hold records kept), or merges what the project
// lacks. The project changes only when every step succeeded; otherwise the
// sentence of the resolution, the collection check, the record store or the
// process check.
Result<PresetReport> replace_or_merge_preset(project::Project& project, const config::ProjectType& type,
                                             const Preset& preset, PresetMode mode, const std::filesystem::path& root);

}  // namespace rez::layout
