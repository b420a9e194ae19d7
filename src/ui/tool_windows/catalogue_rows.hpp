#pragma once
// The API catalogue rows of the tool-window layout routes.
#include <span>

#include "control/routes/catalogue_row.hpp"

namespace rez::tool_windows {

// The rows, in the order the catalogue appends them.
std::span<const routes::CatalogueRow> catalogue_rows();

}  // namespace rez::tool_windows
