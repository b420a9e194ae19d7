/*
 * Connects the plan export and import functions to their HTTP routes. Each handler takes the
 * storage root from the request's context, calls its function and passes the outcome through
 * `io_routes_answer`, so both turn errors into answers in the same way. The import handler also
 * works out whether an agent is calling and, after a real import, triggers indexing of the new
 * plan.
 */
#include "planning/plan_io/routes.hpp"

#include "base/json/record.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "kg/triggers/triggers.hpp"
#include "planning/plan_io/plan_io.hpp"

namespace rez::plan_io {

const json::Record<PlanExportQuery>& PlanExportQuery::json_record() {
  static const auto r =
      json::record<PlanExportQuery>("PlanExportQuery", json::field("format", &PlanExportQuery::format));
  return r;
}

namespace {

using Answer = Result<json::Value, api::Failure>;

// The error's own status is kept and its message becomes the failure body; a success moves the
// value out unchanged.
Answer io_routes_answer(Io<json::Value> r) {
  if (!r) return std::unexpected(api::error_body(r.error().status, std::move(r.error().message)));
  return std::move(*r);
}

Answer export_route(api::Context& cx, const PlanExportQuery& q, const api::Param<"project">& id) {
  return io_routes_answer(export_plan(cx.state().root, id.value, q.format));
}

Answer import_route(api::Context& cx, const ImportBody& body) {
  // Every caller but the owner's own credential counts as an agent here.
  const bool agent = actor::current_credential() != actor::Credential::Person;
  auto done = import_plan(cx.state().root, body, agent);
  // This reads the id out of `done`, so it has to run before `done` is moved into the answer
  // below. Failed imports, dry runs and results without a string `id` trigger no indexing.
  if (done && !body.dry_run)
    if (const json::Value* id = done->find("id"); id && id->is_string())
      triggers::auto_index(cx.state().root, id->as_string(), "create");
  return io_routes_answer(std::move(done));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/plans/:project/export", &export_route);
  routes.post("/api/plans/import", &import_route);
}

}  // namespace rez::plan_io

REZ_QUERY_RECORD(rez::plan_io::PlanExportQuery);
