/*
 * Answers three GET routes on a project's tasks: each handler passes the state's root and the
 * project's id to a function that does the work, then turns the outcome into a response. Failures
 * of all three arrive as a sentence and leave through one helper that picks the status from the
 * wording, so rewording a sentence elsewhere can change the status sent.
 */
#include "project/tasks/routes.hpp"

#include <string>
#include <variant>

#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/answers/answers.hpp"
#include "project/tasks/planning_counts.hpp"
#include "project/tasks/queries.hpp"
#include "project/tasks/task_list.hpp"
#include "project/tasks/task_states.hpp"

namespace rez::tasks {

namespace {

// A switch of the query: on when given with a value other than "", "false"
// and "0".
bool query_switch(const std::optional<std::string>& v) { return v && !v->empty() && *v != "false" && *v != "0"; }

// A failure as {"error": sentence}: 404 when it says "no such", else 400.
http::Response refused_tasks_routes(std::string sentence) {
  return api::error_response(api::from_text(std::move(sentence)));
}

http::Response task_list_route(api::Context& cx, const TasksQuery& q, const api::Project& p) {
  auto outcome = task_list_step(cx.state().root, p.id, cx.request().headers, query_switch(q.count),
                                query_switch(q.unlifted));
  if (auto* failed = std::get_if<std::string>(&outcome)) return refused_tasks_routes(std::move(*failed));
  if (auto* same = std::get_if<NotModified>(&outcome)) return answers::not_modified(same->tag);
  // The failure sentence and NotModified are ruled out above, so Body is the one alternative left
  // and std::get cannot throw. A further alternative in TaskListOutcome needs its own test before
  // this line.
  auto& body = std::get<Body>(outcome);
  // A tag comes with the full list alone, and not for an Asana project; the count and unlifted
  // forms go out as plain JSON.
  if (body.tag) return answers::json_with_etag(*body.tag, std::move(body.json));
  return http::Response::json_text(200, std::move(body.json));
}

http::Response task_states_route(api::Context& cx, const api::Project& p) {
  auto states = task_states(cx.state().root, p.id);
  if (!states) return refused_tasks_routes(std::move(states.error().message));
  return http::Response::json_text(200, json::write(*states));
}

http::Response planning_route(api::Context& cx, const api::Project& p) {
  auto counts = planning_counts(cx.state().root, p.id);
  if (!counts) return refused_tasks_routes(std::move(counts.error().message));
  return http::Response::json_text(200, json::write(*counts));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/tasks", &task_list_route);
  routes.get("/api/projects/:id/tasks/states", &task_states_route);
  routes.get("/api/projects/:id/planning", &planning_route);
  // The rows of this module served later, each with the work that serves it.
  routes.later({"POST /api/projects/:id/tasks/:block_id/done"}, "API handlers: storage, databases, records");
}

}  // namespace rez::tasks
