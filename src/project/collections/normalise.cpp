/*
 * Hands a declaration to strip_preset_approvals, which edits the caller's spec in place.
 */
#include "project/collections/normalise.hpp"

#include "project/collections/specs.hpp"
#include "v2/project_records/records.hpp"

namespace rez::collections {

void normalise_spec(project::CollectionSpec& spec) { strip_preset_approvals(spec); }

}  // namespace rez::collections
