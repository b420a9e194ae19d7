#pragma once
// The API catalogue rows of the vault routes the catalogue's own stretches
// do not hold.
#include <span>

#include "control/routes/catalogue_row.hpp"

namespace rez::vault {

// The rows, in the order the catalogue appends them.
std::span<const routes::CatalogueRow> catalogue_rows();

}  // namespace rez::vault
