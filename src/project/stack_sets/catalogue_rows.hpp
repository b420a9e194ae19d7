#pragma once
// The API catalogue rows of the stack-set routes.
#include <span>

#include "control/routes/catalogue_row.hpp"

namespace rez::stack_sets {

// The rows, in the order the catalogue appends them.
std::span<const routes::CatalogueRow> catalogue_rows();

}  // namespace rez::stack_sets
