#pragma once
// The feature map's adjustment of a project's collections.
#include <optional>
#include <string_view>
#include <vector>

#include "planning/features/spec.hpp"
#include "v2/project_records/records.hpp"

namespace rez::features {

// The `features` declaration brought up to the canonical one (a "coding"
// project without it gets it).
inline void adjust_collections(std::vector<project::CollectionSpec>& specs, std::optional<std::string_view> family) {
  ensure_preset_collection(specs, family);
}

}  // namespace rez::features
