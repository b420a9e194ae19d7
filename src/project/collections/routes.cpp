#include "project/collections/routes.hpp"

#include "control/api/adapter.hpp"
#include "project/collections/archive.hpp"
#include "project/collections/list.hpp"
#include "project/collections/route_handlers.hpp"
#include "control/state/state.hpp"
#include "repo/git_panel/queries.hpp"

namespace rez::collections {

namespace {
// POST /api/projects/:id/changes/:rid/archive: the change's delta applied
// to the PRD, then the change archived.
Result<json::Value, api::Failure> archive_route(api::Context& cx, const api::Project& p, const api::Param<"rid">& rid) {
  return archive_change(cx.state().root, p.id, rid.value);
}
}  // namespace

void router(api::Routes& routes) {
  using namespace project::collection_routes;
  // The technology layers.
  routes.post("/api/projects/:id/technology", &set_technology_answer);
  routes.del("/api/projects/:id/technology/:layer", &remove_technology_answer);
  // The collection reads: list, record, export.
  routes.get("/api/projects/:id/c/:col", &list_route_routes_records);
  routes.get("/api/projects/:id/c/:col/:rid", &record_route);
  routes.get("/api/projects/:id/c/:col/export", &export_route);
  // The collection writes and the task blocks' lift.
  routes.post("/api/projects/:id/c/:col", &create_record);
  routes.post("/api/projects/:id/c/:col/import", &import_records);
  routes.patch("/api/projects/:id/c/:col/:rid", &patch_record);
  routes.del("/api/projects/:id/c/:col/:rid", &delete_record);
  routes.post("/api/projects/:id/c/:col/:rid/move", &move_record);
  routes.post("/api/projects/:id/tasks/migrate", &migrate_tasks);
  // The collection declarations.
  routes.get("/api/projects/:id/collections", &view_collections);
  routes.put("/api/projects/:id/collections", &put_collections);
  routes.patch("/api/projects/:id/collections", &patch_collections);
  routes.del("/api/projects/:id/collections/:col", &delete_collection);
  // The rows of this module served later, each with the work that serves it.
  routes.later({"GET /api/projects/:id/outline/layout"}, "API handlers: installs, trash, terminals");
  routes.later({"PUT /api/projects/:id/outline/layout/:task_id"}, "API handlers: styles, instructions, scans, git");
  routes.post("/api/projects/:id/changes/:rid/archive", &archive_route);
}

}  // namespace rez::collections
