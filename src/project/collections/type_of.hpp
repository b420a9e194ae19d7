#pragma once
// The id of a project's type as its document names it.
#include <string>

#include "project/config/types.hpp"
#include "v2/project_records/records.hpp"

namespace rez::layout {

// Its projectType when set, else its domain normalised to a type name
// (the part before "/", "coding" when empty, the retired hardware types as
// coding).
inline std::string project_type_id(const project::Meta& meta) {
  if (meta.project_type) return *meta.project_type;
  return config::canonical_project_type(meta.domain);
}

}  // namespace rez::layout
