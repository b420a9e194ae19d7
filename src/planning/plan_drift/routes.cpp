/*
 * Serves the HTTP routes by which a project reads the drift of its plan, makes tasks from it,
 * acknowledges it and reads or sets its automation. Each handler passes the state's root and the
 * project id from the path to one function and wraps the result with answered, which turns a store
 * error into an API failure. Acknowledging also refreshes the plan's notices before it answers.
 */
#include "planning/plan_drift/routes.hpp"

#include "base/json/parse.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "planning/plan_drift/automation.hpp"
#include "planning/plan_drift/engine.hpp"
#include "planning/plan_drift/notices.hpp"
#include "planning/plan_drift/steps.hpp"

namespace rez::plan_drift {

namespace {

using Answer = Result<json::Value, api::Failure>;

// {"error": sentence} under the store error's status.
api::Failure drift_failure(api::RecordError e) {
  api::ApiError plain = api::store_error_response(std::move(e));
  // A message that parses as a JSON object becomes the response body itself, under the same
  // status. Text that only starts with a brace falls through to the plain error sentence below.
  if (plain.message.starts_with('{'))
    if (auto v = json::parse(plain.message); v && v->is_object())
      return api::Failure(api::Refusal{plain.status, std::move(v->as_object())});
  return api::error_body(plain.status, std::move(plain.message));
}

Answer answered(Read<json::Value> r) {
  if (!r) return std::unexpected(drift_failure(std::move(r.error())));
  return std::move(*r);
}

Answer drift_route(api::Context& cx, const api::Param<"id">& id) { return answered(read_drift(cx.state().root, id.value)); }

Answer tasks_route(api::Context& cx, const api::Param<"id">& id, const TasksBody& body) {
  return answered(tasks_from_change(cx.state().root, id.value, body));
}

Answer ack_route(api::Context& cx, const api::Param<"id">& id, const AckBody& body) {
  auto done = ack(cx.state().root, id.value, body);
  // The notice of what was acknowledged goes at once; the answer is the
  // acknowledgement's whatever the refresh finds.
  if (done)
    if (const json::Value* plan = done->find("plan"); plan && plan->is_string())
      (void)refresh_notices(cx.state().root, plan->as_string(), false);
  // The plan pointer above points into done, so done may be moved from only after the refresh.
  return answered(std::move(done));
}

Answer automation_get_route(api::Context& cx, const api::Param<"id">& id) {
  return answered(automation_state_read(cx.state().root, id.value));
}

Answer automation_post_route(api::Context& cx, const api::Param<"id">& id, const WakeBody& body) {
  return answered(set_automation(cx.state().root, id.value, body.enabled));
}

}  // namespace

void router(api::Routes& routes) {
  // The plan list counts each follower's unacknowledged changes by the drift.
  plans::set_change_counter(&change_count);
  routes.get("/api/projects/:id/plan/drift", &drift_route);
  routes.post("/api/projects/:id/plan/tasks", &tasks_route);
  routes.post("/api/projects/:id/plan/ack", &ack_route);
  routes.get("/api/projects/:id/plan/automation", &automation_get_route);
  routes.post("/api/projects/:id/plan/automation", &automation_post_route);
}

}  // namespace rez::plan_drift
