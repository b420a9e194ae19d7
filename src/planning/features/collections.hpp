#pragma once
// The feature map's adjustment of a project's collections.
#include <optional>
#include <string_view>
#include <vector>

#include "project/project_records/records.hpp"

namespace rez::features {

// The `features` declaration is adjusted to the type's family once the
// feature tree exists; until then the list is left as it is.
inline void adjust_collections(std::vector<project::CollectionSpec>&, std::optional<std::string_view>) {}

}  // namespace rez::features
