#pragma once
// The decision log's declaration brought to the canonical one.
#include "project/project_records/records.hpp"

namespace rez::decisions {

// The decision log (`adr`) takes the canonical decision declaration once the
// decision records have theirs; until then every declaration is left as it
// is.
inline void upgrade_adr_spec(project::CollectionSpec&) {}

}  // namespace rez::decisions
