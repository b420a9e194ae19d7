// The API catalogue rows of the dadiravov import routes: method, path, the
// one-line contract.
#include "control/vault/catalogue_rows.hpp"

namespace rez::vault {

namespace {

// clang-format off
constexpr routes::CatalogueRow kVaultCatalogueRows[] = {
    {"GET", "/api/vault/import/dadiravov",
     "the dadiravov store's profiles and their key names, never a value → {available, path, profiles:[{name, keys}]}; a store that is a link, another user's or looser than 0600 → 400 naming its path and mode (its mode is never changed). Staff"},
    {"POST", "/api/vault/import/dadiravov",
     "{profiles?, share?} → the dadiravov profiles imported as global entries of their service, tagged dadiravov (blank values skipped; always the default store, no path) → {imported, skipped, profiles}. Staff"},
};
// clang-format on

}  // namespace

std::span<const routes::CatalogueRow> catalogue_rows() { return kVaultCatalogueRows; }

}  // namespace rez::vault
