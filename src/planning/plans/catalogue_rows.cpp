// The API catalogue rows of the plan routes, in the order the catalogue lists them.
// One row per route: method, path, the one-line contract.
#include "planning/plans/catalogue_rows.hpp"

namespace rez::plans {

namespace {

// clang-format off
constexpr routes::CatalogueRow kPlansCatalogueRows[] = {
    {"GET", "/api/plans",
     "50.84-T05: the plans (projects of family planning, type plan) {plans:[{id, title, parentId, counts:{todo, doing, blocked, review, done, total}, projects:[{id, title, parentId, drifted}] (the projects made from it, 50.84-T17; drifted counts their linked copies whose original changed since)}]}"},
    {"POST", "/api/plans",
     "50.84-T01: make a plan {title, id?, description?, parentId?} — a project of type plan (family planning; the type is added to the workspace the first time), with no code repo; served a plan_fields collection → the plan read (as GET /api/plans/:id). Items, dependencies and fields are then written over the records API: …/c/tasks (kinds phase|epic|story|task|milestone; start, end, duration, baseline, fields), …/c/outline_edges (depType FS|SS|FF|SF, lag in days), …/c/plan_fields (title = name; type, options, required), each with baseUpdatedAt"},
    {"POST", "/api/plans/:project/schedule",
     "50.84-T16: apply Schedule's moves in one change {moves:[{id, start, end, baseUpdatedAt?}]} (dates YYYY-MM-DD, end the day after the last) → {moved, plan:<the plan read>}. The moves come from the scheduling block (tools/mcp/plan-schedule: rez_plan_schedule {apply:true}, the Plan screen's Schedule); every move is checked before any is written: an unknown item is a 404, a bad date or an end before its start a 400, a stale baseUpdatedAt a 409 naming the items, and then nothing moves"},
    {"GET", "/api/plans/:project",
     "50.84-T05: the whole plan in one read {plan, items:[{id, title, kind, status, parent, assignee, estimate, start, end, duration, baseline, fields:{<fieldId>: value}, links, order, updatedAt}], fields:[{id, name, type, options, required, order}], deps:[{id, from, to, toProject, depType, lag, updatedAt}], links:[{id, project, title, items, docs, createdAt, ackedRev, exists, parentId}] (the projects made from it, 50.84-T17)}; 404 for a project that is not a plan (src/planning/types is the contract)"},
};
// clang-format on

}  // namespace

// The array is a constant with static storage, so the returned span stays valid for the whole run
// and callers may keep it without copying the rows. Its length comes from the array type: a row
// added to the table is included with no count to update. The span follows table order, so moving
// a row moves it for the caller too. Rows are told apart by method and path together, as
// `/api/plans` appears once for GET and once for POST. The rows are plain data with no link to a
// handler here, so a route's contract text has to be updated by hand when the route changes.
std::span<const routes::CatalogueRow> catalogue_rows() { return kPlansCatalogueRows; }

}  // namespace rez::plans
