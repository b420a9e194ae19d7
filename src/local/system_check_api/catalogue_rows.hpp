#pragma once
// The API catalogue rows of the machine health check's routes.
#include <span>

#include "control/routes/catalogue_row.hpp"

namespace rez::system_check_api {

// The rows, in the order the catalogue appends them.
std::span<const routes::CatalogueRow> catalogue_rows();

}  // namespace rez::system_check_api
