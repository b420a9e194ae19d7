#pragma once
// The API catalogue rows of the plan drift routes.
#include <span>

#include "control/routes/catalogue_row.hpp"

namespace rez::plan_drift {

// The rows, in the order the catalogue appends them.
std::span<const routes::CatalogueRow> catalogue_rows();

}  // namespace rez::plan_drift
