// The API catalogue rows of the plan drift routes, in the order the catalogue lists them.
// One row per route: method, path, the one-line contract.
#include "planning/plan_drift/catalogue_rows.hpp"

namespace rez::plan_drift {

namespace {

// clang-format off
constexpr routes::CatalogueRow kPlanDriftCatalogueRows[] = {
    {"GET", "/api/projects/:id/plan/drift",
     "50.84-T22/T24: what changed in the plan since this project last acknowledged {plan:{id,title}, rev, ackedRev, baseline: exact|approximate, changed, total, counts:{added,changed,removed,items,docs,fields}, summary, items:{added:[{id,title,kind,status,parent,body,…}], changed:[{id,title,changes:[{field,label,was,now}],tasks:[{id,title,status}]}], removed:[{id,title,why,tasks}]}, docs:[{path,copy,ackedRev,rev,removed,diff,tasks}], fields:[{id,name,change}], next}; 400 for a project not made from a plan"},
    {"POST", "/api/projects/:id/plan/tasks",
     "50.84-T24: {tasks:[{title?, body?, kind?, status?, priority?, estimate?, labels?, assignee?, from:{item}|{doc}, task?, new?}]} (1–20) → {tasks:[{index, action: created|changed, id, title, from}], created, changed}: each task spawnedFrom its plan item or doc@rev; without task, an item's one spawned task is changed (new: true for another); every entry checked before any is written"},
    {"GET", "/api/projects/:id/plan/automation",
     "50.84-T25: {exists, enabled, id, held}: whether this project wakes an agent (role planner) when its plan changes; off by default"},
    {"POST", "/api/projects/:id/plan/automation",
     "50.84-T25: {enabled} → {exists, enabled, id, held}: turn the plan.changed automation on or off (made, disabled unless asked, the first time)"},
    {"POST", "/api/projects/:id/plan/ack",
     "50.84-T24: {rev} (the rev the drift read answered) → {plan, linkId, ackedRev, was}: the project's acknowledged revision and state moved to the plan now; 409 {error, rev} when the plan changed after rev"},
};
// clang-format on

}  // namespace

// Gives the API catalogue a read-only view over one static table, with a row per plan drift route
// holding its method, path and contract text. The table has static storage, so the span stays
// valid for the whole run and nothing is copied or freed. Its length comes from the initialiser,
// so a new row reaches the caller with no count to update, and the position of a row in the table
// is its position in the span. The contract texts are plain strings that the compiler checks
// against nothing: when a route's body, limits or answer change, its row has to be edited by hand.
std::span<const routes::CatalogueRow> catalogue_rows() { return kPlanDriftCatalogueRows; }

}  // namespace rez::plan_drift
