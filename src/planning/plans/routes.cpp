/*
 * Answers the plan endpoints over HTTP. Each handler takes the workspace root from the context,
 * calls the plan functions that read or write, and turns their errors into a failure with a
 * status. The two handlers that change something read the plan again afterwards, so the client
 * gets its state after the change.
 */
#include "planning/plans/routes.hpp"

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "kg/triggers/triggers.hpp"
#include "planning/plans/read.hpp"
#include "planning/plans/write.hpp"

namespace rez::plans {

namespace {

using Answer = Result<json::Value, api::Failure>;

// {"error": sentence} under the store error's status; a conflict's answer
// is already such an object.
api::Failure plan_store_failure(api::RecordError e) {
  api::ApiError plain = api::store_error_response(std::move(e));
  // The leading brace is a cheap test before parsing. Text that starts with one but does not parse
  // to an object falls through and is sent as a plain sentence.
  if (plain.message.starts_with('{'))
    if (auto v = json::parse(plain.message); v && v->is_object())
      return api::Failure(api::Refusal{plain.status, std::move(v->as_object())});
  return api::error_body(plain.status, std::move(plain.message));
}

Answer list_plans_route(api::Context& cx) {
  auto plans = list_plans(cx.state().root);
  if (!plans) return std::unexpected(plan_store_failure(std::move(plans.error())));
  return std::move(*plans);
}

Answer read_plan_route(api::Context& cx, const api::Param<"project">& id) {
  auto plan = read_plan(cx.state().root, id.value);
  if (!plan) return std::unexpected(plan_store_failure(std::move(plan.error())));
  return std::move(*plan);
}

Answer create_plan_route(api::Context& cx, const CreateBody& body) {
  // create_plan trims the title but does not refuse an empty one, so a title of only spaces has to
  // be stopped here.
  if (text::trim(body.title).empty())
    return std::unexpected(api::error_body(400, "title is required — what the plan is for, in a few words"));
  auto id = create_plan(cx.state().root, body);
  // This error already carries its own status, so it does not go through plan_store_failure.
  if (!id) return std::unexpected(api::error_body(id.error().status, std::move(id.error().message)));
  // A plan is a project: its knowledge graph is built in the background
  // when the workspace indexes by itself.
  triggers::auto_index(cx.state().root, *id, "create");
  auto plan = read_plan(cx.state().root, *id);
  if (!plan) return std::unexpected(plan_store_failure(std::move(plan.error())));
  return std::move(*plan);
}

Answer schedule_route(api::Context& cx, const api::Param<"project">& id, const ScheduleBody& body) {
  auto moved = schedule_moves(cx.state().root, id.value, body.moves);
  if (!moved) return std::unexpected(plan_store_failure(std::move(moved.error())));
  // Read only after the moves succeeded, so the plan in the answer shows the new dates beside the
  // count.
  auto plan = read_plan(cx.state().root, id.value);
  if (!plan) return std::unexpected(plan_store_failure(std::move(plan.error())));
  return json::Value(json::Object{{"moved", *moved}, {"plan", std::move(*plan)}});
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/plans", &list_plans_route);
  routes.post("/api/plans", &create_plan_route);
  routes.get("/api/plans/:project", &read_plan_route);
  routes.post("/api/plans/:project/schedule", &schedule_route);
}

}  // namespace rez::plans
