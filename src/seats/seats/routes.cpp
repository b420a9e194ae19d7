// The seat routes. Failures answer {"error": sentence}.
#include "seats/seats/routes.hpp"

#include "planning/questions/routes.hpp"

#include "governance/agent_grants/decision.hpp"
#include "seats/seats/panes.hpp"
#include "seats/seats/queries.hpp"

#include "governance/seat_grants/caller.hpp"
#include "governance/seat_grants/seat_grants.hpp"
#include "seats/seat_supervisor/seat_supervisor.hpp"
#include "seats/seats/routes_input.hpp"
#include "seats/seats/routes_roles.hpp"
#include "seats/seats/end.hpp"
#include "seats/seats/seats.hpp"
#include "seats/seats/start.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/queries.hpp"
#include "control/api/helpers.hpp"

namespace rez::seats {

const json::Record<OutputQuery>& OutputQuery::json_record() {
  static const auto r = json::record<OutputQuery>(
      "OutputQuery", json::field("source", &OutputQuery::source).defaults_to("recent_unwrapped"),
      json::field("lines", &OutputQuery::lines));
  return r;
}

const json::Record<PanesQuery>& PanesQuery::json_record() {
  static const auto r = json::record<PanesQuery>("PanesQuery", json::field("project", &PanesQuery::project),
                                                 json::field("worktree", &PanesQuery::worktree));
  return r;
}

namespace {

http::Response fail_routes(std::uint16_t status, std::string sentence) {
  return api::error_response(api::ApiError{status, std::move(sentence)});
}
http::Response answer_routes(json::Object o) { return http::Response::json_text(200, json::write(json::Value(std::move(o)))); }

// The project filter of a query: none, the trimmed id of a project that
// exists, or the answer that refuses it.
Result<std::optional<std::string>, http::Response> project_filter(api::Context& cx,
                                                                  const std::optional<std::string>& raw) {
  if (!raw) return std::optional<std::string>();
  const std::string id(text::trim(*raw));
  if (id.empty()) return std::optional<std::string>();
  auto p = api::Project::resolve(cx, id);
  if (!p) {
    const auto status = p.error().status();
    if (const auto* e = std::get_if<api::ApiError>(&p.error().form())) return std::unexpected(fail_routes(status, e->message));
    return std::unexpected(api::render(p.error()));
  }
  return std::optional<std::string>(id);
}

json::Array narrowed(json::Array all, const std::optional<std::string>& project) {
  if (!project) return all;
  json::Array out;
  for (auto& s : all) {
    const auto* p = s.is_object() ? s.find("project") : nullptr;
    if (p && p->is_string() && p->as_string() == *project) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

}  // namespace rez::seats

namespace rez::api {

http::Response list_agents(Context& cx, const ProjectQuery& q) {
  auto project = seats::project_filter(cx, q.project);
  if (!project) return std::move(project.error());
  json::Object o;
  o.push_back("agents", seats::narrowed(seats::list_json(), *project));
  json::Array profiles;
  for (auto& p : seats::profile_ids()) profiles.push_back(json::Value(std::move(p)));
  o.push_back("profiles", json::Value(std::move(profiles)));
  o.push_back("host", "daemon");
  o.push_back("supervised", seats::narrowed(seat_supervisor::watched_seats(), *project));
  return seats::answer_routes(std::move(o));
}

http::Response list_agent_panes(Context& cx, const seats::PanesQuery& q) {
  auto project = seats::project_filter(cx, q.project);
  if (!project) return std::move(project.error());
  const auto& worktree = q.worktree;
  json::Array panes;
  for (const auto& t : pty::list_terminals()) {
    if (*project && t.project_id != **project) continue;
    if (worktree && t.worktree != *worktree) continue;
    panes.push_back(seats::pane_json(t));
  }
  json::Object o;
  o.push_back("host", "daemon");
  o.push_back("panes", json::Value(std::move(panes)));
  o.push_back("agents", seats::narrowed(seats::list_json(), *project));
  return seats::answer_routes(std::move(o));
}

http::Response get_agent(Context& cx, const Param<"name">& path_name) {
  const auto name = path_name.value;
  if (auto bad = seats::check_agent_name(name)) return seats::fail_routes(400, *bad);
  auto s = seats::find_status(name);
  if (!s) return seats::fail_routes(404, "agent_not_found: no live agent '" + name + "'");
  json::Object o;
  o.push_back("agent", std::move(*s));
  return seats::answer_routes(std::move(o));
}

http::Response remove_agent(Context& cx, const Param<"name">& path_name) {
  const auto name = path_name.value;
  if (auto bad = seats::check_agent_name(name)) return seats::fail_routes(400, *bad);
  // A stop somebody asked for is not an end the supervisor resumes.
  (void)seat_supervisor::note_stopped(name);
  auto live = seats::find_live(name);
  if (!live) {
    // A seat whose program already ended still holds its terminal and its
    // backlog: they go now, not when a new seat of the name replaces them.
    seats::stop(name);
    seat_grants::revoke_seat_access(name);
    return seats::fail_routes(404, "no live agent '" + name + "'");
  }
  const std::string pane = live->terminal_id;
  recorder::EndReason reason;
  reason.kind = recorder::EndReason::Kind::Closed;
  reason.closed_by = "stop";
  seats::end_seat(name, std::move(reason));
  const auto revoke_error = seat_grants::revoke_seat_access(name);
  json::Object o;
  o.push_back("ok", true);
  o.push_back("stopped", name);
  o.push_back("closedPane", pane);
  o.push_back("tokenRevokeError", revoke_error ? json::Value(*revoke_error) : json::Value(nullptr));
  return seats::answer_routes(std::move(o));
}

}  // namespace rez::api

namespace rez::seats {

void router(api::Routes& routes) {
  // The grant decision asks which project a live seat works in.
  agent_grants::set_seat_project_lookup([](std::string_view name) -> agent_grants::SeatProject {
    auto e = find_live(name);
    if (!e) return std::nullopt;
    return agent_grants::SeatProject(e->project);
  });
  // A grant caller's terminal is the one its seat was started in.
  seat_grants::set_seat_terminal_lookup([](std::string_view name) -> std::optional<std::string> {
    auto e = find_live(name);
    if (!e) return std::nullopt;
    return e->terminal_id;
  });
  routes.get("/api/agents", &api::list_agents);
  routes.post("/api/agents", &start_agent);
  routes.get("/api/agents/panes", &api::list_agent_panes);
  routes.post("/api/agents/panes", &open_pane);
  routes.get("/api/agents/:name", &api::get_agent);
  routes.del("/api/agents/:name", &api::remove_agent);
  input_routes(routes);
  // The rows of this module served later, each with the work that serves it.
  role_routes(routes);
  routes.later({"GET /api/projects/:id/prompts"}, "API handlers: storage, databases, records");
  routes.query<PromptsQuery>("GET", "/api/projects/:id/prompts");
  // The prompt form of the project's questions.
  routes.post("/api/projects/:id/prompts", &questions::create_prompt);
  routes.post("/api/projects/:id/prompts/:prompt_id/answer", &questions::answer_prompt);
}

}  // namespace rez::seats

REZ_QUERY_RECORD(rez::seats::PanesQuery);
REZ_QUERY_RECORD(rez::seats::OutputQuery);
