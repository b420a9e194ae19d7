// The API catalogue rows of the plan export and import routes, in the order the catalogue lists them.
// One row per route: method, path, the one-line contract.
#include "planning/plan_io/catalogue_rows.hpp"

namespace rez::plan_io {

namespace {

// clang-format off
constexpr routes::CatalogueRow kPlanIoCatalogueRows[] = {
    {"GET", "/api/plans/:project/export",
     "50.84-T31: a plan as a file. ?format=json (default): {format:'rez-plan', version, filename, exportedAt, plan, items, deps, fields, views, links, docs, leavesOut}, the stored documents as they are, ids and stamps with them. ?format=csv: {format:'csv', filename, rows, content, leavesOut}, one row per item with custom fields and dependencies"},
    {"POST", "/api/plans/import",
     "50.84-T31: make a NEW plan from a file {data (a JSON export) | content (the file's text, CSV or JSON), format?: json|csv, title? (needed for a CSV), id?, parentId?, dryRun?} → {id, title, imported|would:{items, fields, deps, links, views, docs}, warnings, links, copyOf (dry run: the plan still here that this would copy)} (the counts, not the plan: GET /api/plans/:id reads it, and a big plan would not fit a tool answer). All or none: everything is checked first (kinds, nesting, dates, dependencies, loops, with the item named: a 400), a write that fails takes the plan away. Item ids come back the same; a value that does not fit its field stays and is a warning. Without id the plan takes the file's id when it is free (a restore: its projects follow it again), else one from the title (its project links are then only a record)"},
};
// clang-format on

}  // namespace

std::span<const routes::CatalogueRow> catalogue_rows() { return kPlanIoCatalogueRows; }

}  // namespace rez::plan_io
