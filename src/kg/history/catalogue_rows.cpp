// The API catalogue rows of the history writes kept on the hosted platform.
#include "kg/history/catalogue_rows.hpp"

namespace rez::history {

namespace {

// clang-format off
constexpr routes::CatalogueRow kHistoryCatalogueRows[] = {
    {"PUT", "/api/history/layout",
     "any JSON body → sent to the hosted platform's PUT /api/zevireru/history/layout, an object's text projectId swapped for the platform's id of that project when it is linked (the key keeps its place; anything else goes as it came) → the platform's status and JSON; 502 {error} when it cannot be asked (nobody signed in, no answer) or answers a status outside 100 to 999"},
    {"POST", "/api/history/commits",
     "any JSON body → sent to the hosted platform's POST /api/zevireru/history/commits, projectId mapped as for the layout → the platform's status and JSON; 502 {error} when it cannot be asked"},
};
// clang-format on

}  // namespace

std::span<const routes::CatalogueRow> catalogue_rows() { return kHistoryCatalogueRows; }

}  // namespace rez::history
