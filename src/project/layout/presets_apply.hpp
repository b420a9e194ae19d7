#pragma once
// A preset applied to an existing project by replacing its layout or merging
// into it. The seeding and the collections that apply, which the record
// readers use, are project/collections/presets.hpp.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result/result.hpp"
#include "project/config/workspace.hpp"
#include "v2/layout_records/layout.hpp"
#include "v2/project_records/records.hpp"

namespace rez::layout {

enum class PresetMode { Replace, Merge };
const json::Words<PresetMode>& json_words(PresetMode);

struct PresetReport {
  std::vector<std::string> collections_added;
  std::vector<std::string> collections_kept;
  bool process_replaced = false;
};

// Replaces the project's layout, collections and process with the preset's
// (collections that still hold records kept), or merges what the project
// lacks. The project changes only when every step succeeded; otherwise the
// sentence of the resolution, the collection check, the record store or the
// process check.
Result<PresetReport> replace_or_merge_preset(project::Project& project, const config::ProjectType& type,
                                             const Preset& preset, PresetMode mode, const std::filesystem::path& root);

}  // namespace rez::layout
