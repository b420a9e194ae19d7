#pragma once
// The fields a project's plan links add to its collections.
#include <vector>

#include "project/project_records/records.hpp"

namespace rez::plans {

// The plan-link fields ("Projects made from this plan", "Plan items it was
// made from", ...) are added once plans link projects; until then the list
// is left as it is.
inline void add_plan_link_fields(std::vector<project::CollectionSpec>&, const project::Project&) {}

}  // namespace rez::plans
