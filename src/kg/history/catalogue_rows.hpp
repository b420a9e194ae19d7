#pragma once
// The API catalogue rows of the history routes the catalogue's own
// stretches do not hold.
#include <span>

#include "control/routes/catalogue_row.hpp"

namespace rez::history {

// The rows, in the order the catalogue appends them.
std::span<const routes::CatalogueRow> catalogue_rows();

}  // namespace rez::history
