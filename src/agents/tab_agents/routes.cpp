#include "agents/tab_agents/routes.hpp"

#include "agents/mail_store/sender.hpp"
#include "agents/seats/seats.hpp"
#include "agents/seats/start.hpp"
#include "agents/tab_agents/daemon.hpp"
#include "agents/tab_agents/tab_agents.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/router/router.hpp"
#include "control/state/state.hpp"

namespace rez::tab_agents {

namespace fs = std::filesystem;

namespace {

using Answer = Result<json::Value, api::Failure>;

api::Failure refusal(unsigned status, std::string message) {
  return api::Failure(api::ApiError{static_cast<std::uint16_t>(status), std::move(message)});
}

Answer roster_route(api::Context& cx, const api::Project& p) {
  auto doc = roster_document(cx.state().root, p.id);
  if (!doc) return std::unexpected(refusal(doc.error().status, doc.error().message));
  return std::move(*doc);
}

Answer context_route(api::Context& cx, const api::Project& p, const api::Param<"view">& path_view) {
  const std::string view = path_view.value;
  // A function view's worker name comes from its folder; the brief of this
  // build has no function section, so none is asked for.
  auto brief = context_markdown(cx.state().root, p.id, view);
  if (!brief) return std::unexpected(refusal(brief.error().status, brief.error().message));
  return json::Value(json::Object{{"markdown", std::move(*brief)}});
}

// The body of POST …/tab-agents/:view/start; other keys are ignored.
struct StartBody {
  std::optional<std::string> task, instructions;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> name;
  std::optional<bool> isolate;
  std::optional<std::string> worktree, base;
  static const json::Record<StartBody>& json_record() {
    static const auto r = json::record<StartBody>(
        "TabAgentStartBody", json::field("task", &StartBody::task), json::field("instructions", &StartBody::instructions),
        json::field("timeoutMs", &StartBody::timeout_ms), json::field("name", &StartBody::name),
        json::field("isolate", &StartBody::isolate), json::field("worktree", &StartBody::worktree),
        json::field("base", &StartBody::base));
    return r;
  }
};

http::Response refused(unsigned status, std::string message) {
  return api::error_response(api::ApiError{static_cast<std::uint16_t>(status), std::move(message)});
}

std::optional<std::string> trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = std::string(text::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

// What the layout says of the view's seat.
struct Tab {
  std::string role;
  std::optional<std::string> task;  // the panel's own, as stored
};

// Starts (or meets running) the seat of one view: its name comes from the
// project and the view, its role and standing task from the view's agent
// panel, never from the request.
api::Async<http::Response> start_route(api::Context& cx, const StartBody& body, api::Param<"id"> path_id,
                                       api::Param<"view"> path_view) {
  const std::string project = path_id.value;
  const std::string view = path_view.value;
  auto st = cx.shared_state();
  auto look = [root = st->root, project, view]() -> Result<Tab, Refused> {
    auto found = find_tab(root, project, view);
    if (!found) return std::unexpected(found.error());
    auto role = widget_text(found->widget, "role");
    if (!role || role->empty())
      return std::unexpected(Refused{400, "set the agent-panel's `role` prop \xE2\x80\x94 PATCH /layout setWidgetProps"});
    return Tab{*role, widget_text(found->widget, "task")};
  };
  auto looking = api::on_pool(std::move(look));
  auto looked = co_await looking;
  if (!looked) co_return api::render(api::internal_error(looked.error()));
  if (!*looked) co_return refused(looked->error().status, looked->error().message);
  const std::string name = name_for(project, view);
  if (seats::find_live(name)) {
    json::Object o;
    o.push_back("error", "already_running");
    o.push_back("agent", seats::find_status(name).value_or(json::Value(nullptr)));
    co_return http::Response::json_text(409, json::write(json::Value(std::move(o))));
  }
  // An orchestration's own seat is its orchestrator: the agent daemon
  // records it as such before it starts, and only the owner starts one.
  if (auto orch = orch_scope_id(view)) {
    bool agent = agent_mail::header_agent(cx.request().headers).has_value();
    if (const auto& seat_of = cx.call().seat) agent = agent || std::holds_alternative<gate::Agent>(*seat_of);
    auto take_on = [orch = *orch, project, name, agent]() -> std::optional<Refused> {
      // The daemon's own failure status is kept; a refusal it sent with a
      // success status is still a failure (502), never a 2xx answer.
      auto wrap = [&](std::optional<std::uint16_t> status, const std::string& why) {
        const unsigned s = status && *status >= 400 && *status <= 999 ? *status : 502;
        return Refused{s, "the orchestration " + orch + " could not take its orchestrator on: " + why};
      };
      if (agent) return wrap(403, "only the owner starts an orchestrator: an agent cannot make itself the orchestrator of a graph");
      const json::Value owner(json::Object{{"kind", "owner"}});
      auto got = call_daemon("orch_get", json::Value(json::Object{{"id", orch}, {"caller", owner}}));
      if (!got) return wrap(got.error().status, got.error().message);
      const json::Value* o = got->is_object() ? got->find("orchestration") : nullptr;
      const json::Value* of = o && o->is_object() ? o->find("project") : nullptr;
      if (!of || !of->is_string() || of->as_string() != project)
        return wrap(403, orch + " is not an orchestration of project " + project);
      json::Array members;
      members.push_back(json::Value(json::Object{{"name", name}, {"role", "orchestrator"}}));
      auto updated = call_daemon("orch_update", json::Value(json::Object{
                                                    {"id", orch}, {"caller", owner}, {"addMembers", json::Value(std::move(members))}}));
      if (!updated) return wrap(updated.error().status, updated.error().message);
      return std::nullopt;
    };
    auto asking = api::on_pool(std::move(take_on));
    auto asked = co_await asking;
    if (!asked) co_return api::render(api::internal_error(asked.error()));
    if (*asked) co_return refused((*asked)->status, (*asked)->message);
  }
  seats::StartAgentBody start;
  start.name = name;
  // No role table names a role's program yet: every view's seat runs the
  // Claude profile, and the role reaches the seat through the view's brief.
  start.profile = "claude";
  start.project_id = project;
  start.task = trimmed(body.task);
  // A function view's seat turns its folder into a deployable function.
  std::optional<std::string> function;
  if (view.size() >= 9 && view.starts_with("function:")) {
    const std::string folder = view.substr(9);
    function = trimmed(body.name).value_or(function_default_name(folder));
    if (!start.task) start.task = function_task(folder, *function);
  }
  if (!start.task) start.task = (*looked)->task;
  start.instructions = body.instructions;
  start.timeout_ms = body.timeout_ms;
  start.isolate = body.isolate;
  start.worktree = body.worktree;
  start.base = body.base;
  start.view = view;
  seats::SeatStarter who{st, seats::caller_name(cx), std::nullopt, cx.request().client_gone,
                         [function](const fs::path& root, const std::string& p, const std::string& v,
                                    const std::optional<std::string>&) { return compose_brief(root, p, v, function); }};
  if (const auto& seat_of = cx.call().seat)
    if (const auto* agent = std::get_if<gate::Agent>(&*seat_of)) who.grant_id = agent->grant_id;
  auto starting = seats::start_seat(std::move(who), std::move(start));
  auto started = co_await starting;
  if (started.status != 200) co_return started;
  // The view's roster row joins the start's answer.
  auto row_job = [root = st->root, project, view]() -> Result<json::Value, Refused> {
    auto r = roster(root, project);
    if (!r) return std::unexpected(r.error());
    for (const auto& row : r->rows)
      if (row.view_id == view) return row_json(row);
    return json::Value(nullptr);
  };
  auto listing = api::on_pool(std::move(row_job));
  auto row = co_await listing;
  if (!row) co_return api::render(api::internal_error(row.error()));
  if (!*row) co_return refused(row->error().status, row->error().message);
  auto answer = json::parse(started.body);
  if (!answer || !answer->is_object()) co_return started;
  answer->as_object().set("tabAgent", std::move(**row));
  co_return http::Response::json_text(200, json::write(*answer));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/tab-agents", &roster_route);
  routes.get("/api/projects/:id/tab-agents/:view/context", &context_route);
  routes.post("/api/projects/:id/tab-agents/:view/start", &start_route);
  // The rows of this module served later, each with the work that serves it.
  routes.later({"DELETE /api/projects/:id/tab-agents/:view"}, "API handlers: collections, smoke, releases");
  routes.later({"POST /api/projects/:id/tab-agents/:view/message", "POST /api/projects/:id/tab-agents/:view/prompt"},
               "API handlers: seat spawn and live panes");
}

}  // namespace rez::tab_agents
