#pragma once
// The API catalogue rows of the plan routes.
#include <span>

#include "control/routes/catalogue_row.hpp"

namespace rez::plans {

// The rows, in the order the catalogue appends them.
std::span<const routes::CatalogueRow> catalogue_rows();

}  // namespace rez::plans
