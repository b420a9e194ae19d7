// The API catalogue rows of the routes that make projects from a plan and follow their links, in the order the catalogue lists them.
// One row per route: method, path, the one-line contract.
#include "planning/plan_convert/catalogue_rows.hpp"

namespace rez::plan_convert {

namespace {

// clang-format off
constexpr routes::CatalogueRow kPlanConvertCatalogueRows[] = {
    {"POST", "/api/plans/:project/convert",
     "50.84-T18, T38: make projects from a plan {layout: one|several|parentWithChildren, target?: new|existing|workspace, projects:[{title?, id?, existing?, items:[planItemId], docs?:[planDocPath]}] (or items/title/id/existing flat for one), parent?: {title?, id?} | {existing}, adopt?: [projectId] (moved under the parent as siblings), workspace?: {name?} | {existing: spaceId}, projectType? (coding), repo? (true), dryRun?} — every leaf under the items becomes one task with a spawnedFrom link to its item (phases and milestones are left in the plan), each chosen plan document a linked copy under plan/ with origin {plan, path, rev}, a plan_links record per project and meta.plan on it; journaled, and a failed step rolls back everything written → {made:{parent, projects:[{id, title, existing, linkId, tasks, docs, skipped}], adopted, workspace}, journal, plan}; dryRun → {dryRun, preview} and writes nothing"},
    {"GET", "/api/plans/:project/links",
     "50.84-T17: the projects made from the plan {links:[{id, project, title, items, docs, createdAt, ackedRev, exists, parentId, drifted, changes, driftSummary}], docs:[path]} — drifted counts that project's linked copies whose original changed since; changes and driftSummary what changed in the plan for it since it last acknowledged (50.84-T22)"},
    {"GET", "/api/projects/:id/plan",
     "50.84-T17, T19: the plan a project was made from {plan:{id, title, missing}|null, link, docs:[{path, origin:{plan, path, rev}, originalRev, originalMissing, drifted, edited}], drifted}"},
    {"GET", "/api/projects/:id/plan/doc",
     "50.84-T19: one linked copy against its original ?path=plan/<path> → {path, origin, originalRev, drifted, edited, original (the plan's text now), diff (unified, from the copy to the original)}"},
    {"POST", "/api/projects/:id/plan/doc/refresh",
     "50.84-T19: make a linked copy again from its original now {path} (the copy's own edits go) → the copy's status"},
};
// clang-format on

}  // namespace

// The span is a view of kPlanConvertCatalogueRows, a constexpr array at namespace scope, so it
// stays valid for the whole run of the program and the caller has nothing to free. Its length
// comes from the array's type: a row added to the table or dropped from it changes the span, with
// no count to keep in step here. Array order is the order handed out, so moving a row moves it for
// the caller too. The array sits in an unnamed namespace, so other source files reach the rows
// through this function.
std::span<const routes::CatalogueRow> catalogue_rows() { return kPlanConvertCatalogueRows; }

}  // namespace rez::plan_convert
