#pragma once
// The releases collection's declaration completed with the built-in fields.
#include "v2/project_records/records.hpp"

namespace rez::release {

// `releases` gains the fields of the built-in releases declaration it lacks
// once releases are declared records; until then every declaration is left
// as it is.
inline void upgrade_releases_spec(project::CollectionSpec&) {}

}  // namespace rez::release
