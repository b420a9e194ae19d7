#pragma once
// The API catalogue rows of the routes that make projects from a plan and follow their links.
#include <span>

#include "control/routes/catalogue_row.hpp"

namespace rez::plan_convert {

// The rows, in the order the catalogue appends them.
std::span<const routes::CatalogueRow> catalogue_rows();

}  // namespace rez::plan_convert
