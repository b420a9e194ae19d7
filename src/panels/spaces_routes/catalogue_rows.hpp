#pragma once
// The API catalogue rows of the workspace routes: those under /api/spaces,
// and the route that tells what a workspace changes for a project.
#include <span>

#include "control/routes/catalogue_row.hpp"

namespace rez::spaces {

// The rows of the workspaces, selection, entries, pins, types and templates,
// in the order the catalogue appends them.
std::span<const routes::CatalogueRow> catalogue_rows();

}  // namespace rez::spaces

namespace rez::spaces_resolve {

// The row of GET /api/spaces/resolve.
std::span<const routes::CatalogueRow> catalogue_rows();

}  // namespace rez::spaces_resolve
