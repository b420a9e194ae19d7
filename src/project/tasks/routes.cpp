#include "project/tasks/routes.hpp"

#include <string>
#include <variant>

#include "control/api/adapter.hpp"
#include "control/etag/etag.hpp"
#include "control/state/state.hpp"
#include "project/tasks/planning_counts.hpp"
#include "project/tasks/task_list.hpp"
#include "project/tasks/task_states.hpp"

namespace rez::tasks {

namespace {

// A switch of the query: on when given with a value other than "", "false"
// and "0".
bool query_switch(std::string_view query, std::string_view name) {
  auto v = http::query_value(query, name);
  return v && !v->empty() && *v != "false" && *v != "0";
}

http::Response task_list_route(api::Context& cx, const api::Project& p) {
  const std::string_view query = cx.request().query;
  auto outcome = task_list_step(cx.state().root, p.id, cx.request().headers, query_switch(query, "count"),
                                query_switch(query, "unlifted"));
  if (auto* failed = std::get_if<std::string>(&outcome)) return api::render(api::from_text(std::move(*failed)));
  if (auto* same = std::get_if<NotModified>(&outcome)) return etag::not_modified(same->tag);
  auto& body = std::get<Body>(outcome);
  if (body.tag) return etag::json_with_tag(*body.tag, std::move(body.json));
  return http::Response::json_text(200, std::move(body.json));
}

Result<json::Value, api::ApiError> task_states_route(api::Context& cx, const api::Project& p) {
  auto states = task_states(cx.state().root, p.id);
  if (!states) return std::unexpected(api::from_text(std::move(states.error())));
  return std::move(*states);
}

Result<json::Value, api::ApiError> planning_route(api::Context& cx, const api::Project& p) {
  auto counts = planning_counts(cx.state().root, p.id);
  if (!counts) return std::unexpected(api::from_text(std::move(counts.error())));
  return std::move(*counts);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/tasks", &task_list_route);
  routes.get("/api/projects/:id/tasks/states", &task_states_route);
  routes.get("/api/projects/:id/planning", &planning_route);
  // The rows of this module served later, each with the work that serves it.
  routes.later({"POST /api/projects/:id/tasks/:block_id/done"}, "API handlers: storage, databases, records");
  routes.later({"GET /api/projects/:id/tasks/:tid/review-pack"}, "Shipping and quality");
}

}  // namespace rez::tasks
