#pragma once
// The decision log's canonical declaration, and every project's own `adr`
// declaration brought up to it as it is loaded (nothing stored changes).
#include "base/json/value.hpp"
#include "v2/project_records/records.hpp"

namespace rez::decisions {

// The canonical `adr` declaration as its JSON object.
const json::Value& canonical_spec();

// On the declaration whose id is "adr": each canonical field the project
// lacks appended in canonical order, the status values completed (and a set
// decidedBy opening a human gate on "accepted"), the status field and the
// body fields filled when missing. Any other declaration is left as it is.
void upgrade_adr_spec(project::CollectionSpec& spec);

}  // namespace rez::decisions
