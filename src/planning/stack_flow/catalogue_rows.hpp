#pragma once
// The API catalogue row of the route that writes a stack's flows into a project.
#include <span>

#include "control/routes/catalogue_row.hpp"

namespace rez::stack_flow {

// The rows, in the order the catalogue appends them.
std::span<const routes::CatalogueRow> catalogue_rows();

}  // namespace rez::stack_flow
