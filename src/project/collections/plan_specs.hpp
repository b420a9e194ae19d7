#pragma once
// The collections every plan declares: its custom fields, its saved views
// and the projects made from it.
#include <vector>

#include "v2/project_records/records.hpp"

namespace rez::plans {

// Completes a plan's resolved declarations: "plan_fields", "plan_views" and
// "plan_links" are appended, in this order, when the list lacks them; a
// declaration the list has stays as it is. Projects of another type keep
// their list unchanged.
void ensure_plan_collections(std::vector<project::CollectionSpec>& specs, const project::Project& project);

// The declarations themselves, made afresh on each call.
project::CollectionSpec plan_fields_spec();
project::CollectionSpec plan_views_spec();
project::CollectionSpec plan_links_spec();

}  // namespace rez::plans
