/*
 * Connects the stack addresses to the functions that do the work. Each handler takes the root
 * folder from the shared state, passes on the id from the path and answers with a JSON object or a
 * refusal. The handlers keep no state of their own.
 */
#include "project/stack_sets/routes.hpp"

#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "project/stack_sets/report.hpp"
#include "project/stack_sets/workspace.hpp"

namespace rez::stack_sets {

namespace {

// Refusals answer {"error": <sentence>} with their status.
using Answer = Result<json::Value, api::Failure>;

api::Failure refused(api::ApiError e) { return api::error_body(e.status, std::move(e.message)); }

// Used by both install routes, whose functions look up the id themselves and so return either the
// object or the error.
Answer wrap(Result<json::Object, api::ApiError> r) {
  if (!r) return std::unexpected(refused(std::move(r.error())));
  return json::Value(std::move(*r));
}

Answer list_route(api::Context& cx) { return json::Value(list_stacks(cx.state().root)); }

Answer stack_report_route(api::Context& cx, const api::Param<"stack">& stack) {
  // The report needs the StackSet itself, so an unknown id is refused here before any of the
  // machine is read.
  auto s = get_or_not_found(stack.value);
  if (!s) return std::unexpected(refused(std::move(s.error())));
  return json::Value(stack_report(cx.state().root, *s));
}

Answer stack_install_route(api::Context& cx, const api::Param<"stack">& stack) {
  return wrap(install_stack(cx.state().root, stack.value));
}

Answer space_report_route(api::Context& cx, const api::Param<"id">& id) {
  auto ws = resolve_space(cx.state().root, id.value);
  if (!ws) return std::unexpected(refused(std::move(ws.error())));
  return json::Value(space_report(cx.state().root, *ws));
}

Answer space_install_route(api::Context& cx, const api::Param<"id">& id) {
  return wrap(install_for_space(cx.state().root, id.value));
}

}  // namespace

// The path /api/spaces/stacks/stack fits both GET patterns that have a parameter, so the choice
// between them rests with the route matching.
void router(api::Routes& routes) {
  routes.get("/api/spaces/stacks", &list_route);
  routes.get("/api/spaces/:id/stack", &space_report_route);
  routes.post("/api/spaces/:id/stack/install", &space_install_route);
  routes.get("/api/spaces/stacks/:stack", &stack_report_route);
  routes.post("/api/spaces/stacks/:stack/install", &stack_install_route);
}

}  // namespace rez::stack_sets
