#include "orchestration/tab_agents/routes.hpp"

#include "seats/mail_store/sender.hpp"
#include "orchestration/orch_backend/backend.hpp"
#include "governance/seat_grants/seat_grants.hpp"
#include "governance/seat_grants/caller.hpp"
#include "seats/seats/end.hpp"
#include "seats/seats/routes_input.hpp"
#include "seats/seats/seats.hpp"
#include "seats/seats/typing.hpp"
#include "seats/seats/start.hpp"
#include "orchestration/tab_agents/tab_agents.hpp"
#include "seats/tab_handoffs/handoffs.hpp"
#include "seats/tab_handoffs/routes.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/router/router.hpp"
#include "control/state/state.hpp"
#include "service/runs/runs.hpp"
#include "project/project_store/handler_steps.hpp"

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
      // A daemon that gives no answer has no status of its own: 502.
      auto status_of = [](const orchestrations::ValueError& e) {
        return e.unreachable ? std::nullopt : std::optional<std::uint16_t>(e.status);
      };
      auto got = orchestrations::call_value("orch_get", json::Value(json::Object{{"id", orch}, {"caller", owner}}));
      if (!got) return wrap(status_of(got.error()), got.error().message);
      const json::Value* o = got->is_object() ? got->find("orchestration") : nullptr;
      const json::Value* of = o && o->is_object() ? o->find("project") : nullptr;
      if (!of || !of->is_string() || of->as_string() != project)
        return wrap(403, orch + " is not an orchestration of project " + project);
      json::Array members;
      members.push_back(json::Value(json::Object{{"name", name}, {"role", "orchestrator"}}));
      auto updated = orchestrations::call_value("orch_update", json::Value(json::Object{
                                                    {"id", orch}, {"caller", owner}, {"addMembers", json::Value(std::move(members))}}));
      if (!updated) return wrap(status_of(updated.error()), updated.error().message);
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
    function = trimmed(body.name).value_or(api::worker_name_for_folder(folder));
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


// The refusal of a view whose seat is not live; the hint names both ways on.
http::Response not_running() {
  json::Object o;
  o.push_back("error", "not_running");
  o.push_back("hint", "start it (POST \xE2\x80\xA6/start) or leave a handoff (POST /api/projects/:id/handoffs)");
  return api::refusal(409, std::move(o));
}

// The view's seat name once the project, its layout and the view are found.
api::Async<Result<std::string, http::Response>> view_seat(std::filesystem::path root, std::string project,
                                                          std::string view) {
  auto finding = api::on_pool([root, project, view]() { return find_tab(root, project, view); });
  auto found = co_await finding;
  if (!found) co_return std::unexpected(api::error_response(api::internal_error(found.error())));
  if (!*found) co_return std::unexpected(refused(found->error().status, found->error().message));
  co_return name_for(project, view);
}

// The prompt body of a view's seat: an agent prompt's keys under its own name.
struct TabAgentPromptBody {
  std::string text;
  bool wait = true;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint32_t> lines;
  static const json::Record<TabAgentPromptBody>& json_record() {
    using B = TabAgentPromptBody;
    static const auto r = json::record<B>(
        "TabAgentPromptBody", json::field("text", &B::text), json::field("wait", &B::wait).defaults_to(true),
        json::field("timeoutMs", &B::timeout_ms).defaulted(), json::field("lines", &B::lines).defaulted());
    return r;
  }
};

// POST …/tab-agents/:view/prompt: the prompt step of the view's live seat.
api::Async<http::Response> prompt_route(api::Context& cx, TabAgentPromptBody tab_body, api::Param<"id"> path_id,
                                        api::Param<"view"> path_view) {
  seats::AgentPromptBody body{std::move(tab_body.text), tab_body.wait, tab_body.timeout_ms, tab_body.lines};
  auto seat_of = view_seat(cx.state().root, path_id.value, path_view.value);
  auto seat = co_await std::move(seat_of);
  if (!seat) co_return std::move(seat.error());
  if (!seats::state_name(*seat)) co_return not_running();
  auto prompting = api::agent_prompt(*seat, std::move(body), cx.request().client_gone);
  co_return co_await std::move(prompting);
}

struct TabAgentMessageBody {
  std::string text;
  static const json::Record<TabAgentMessageBody>& json_record() {
    static const auto r =
        json::record<TabAgentMessageBody>("TabAgentMessageBody", json::field("text", &TabAgentMessageBody::text));
    return r;
  }
};

struct Delivered {
  bool delivered = true;
  std::string to;
  static const json::Record<Delivered>& json_record() {
    static const auto r = json::record<Delivered>("TabAgentMessageAnswer", json::field("delivered", &Delivered::delivered),
                                                  json::field("to", &Delivered::to));
    return r;
  }
};

// Who a message is from: under a seat grant the grant's seat, whatever the
// headers say (`grant` holds its agent); for the owner's credentials the
// agent `x-rez-agent` names; else the person.
struct SenderClaim {
  std::optional<std::string> grant;  // the grant's agent, under a grant
  std::optional<std::string> named;  // `x-rez-agent`, trimmed, for the owner
};
SenderClaim message_claim(api::Context& cx) {
  SenderClaim c;
  if (const auto& seat = cx.call().seat) {
    if (const auto* agent = std::get_if<gate::Agent>(&*seat)) {
      c.grant = agent->agent;
      return c;
    }
    if (!std::holds_alternative<gate::Owner>(*seat)) return c;
  }
  auto named = handoffs::identity_header(cx.request().headers, "x-rez-agent");
  if (!named) return c;
  std::string t(text::trim(*named));
  if (!t.empty()) c.named = std::move(t);
  return c;
}
// Where the request's grant is in place (a job of the pool): its seat.
std::optional<std::string> message_sender(const SenderClaim& c) {
  if (c.grant) {
    auto address = seat_grants::grant_address();
    return address ? *address : *c.grant;
  }
  return c.named;
}

// "human"; a roster seat's name with its tab label; else the name itself.
std::string message_label(const std::optional<std::string>& sender, const std::vector<Row>& rows) {
  if (!sender) return "human";
  for (const auto& r : rows)
    if (r.name == *sender) return *sender + " (" + r.label + ")";
  return *sender;
}

// POST …/tab-agents/:view/message: typed into the view's live seat with who
// sends it; answered once the seat has taken it, never waited on.
api::Async<http::Response> message_route(api::Context& cx, TabAgentMessageBody body, api::Param<"id"> path_id,
                                         api::Param<"view"> path_view) {
  if (text::trim(body.text).empty()) co_return refused(400, "a message needs some text");
  const std::string project = path_id.value;
  const auto root = cx.state().root;
  auto seat_of = view_seat(root, project, path_view.value);
  auto seat = co_await std::move(seat_of);
  if (!seat) co_return std::move(seat.error());
  auto state = seats::state_name(*seat);
  if (!state) co_return not_running();
  if (*state == "blocked") {
    json::Object o;
    o.push_back("error", "blocked");
    o.push_back("hint", "it is waiting on a dialog \xE2\x80\x94 answer it in its terminal, or POST /api/agents/:name/keys");
    co_return api::refusal(409, std::move(o));
  }
  const SenderClaim claim = message_claim(cx);
  auto listing = api::on_pool([root, project, claim]() -> Result<std::string, Refused> {
    auto r = roster(root, project);
    if (!r) return std::unexpected(r.error());
    return message_label(message_sender(claim), r->rows);
  });
  auto label = co_await listing;
  if (!label) co_return api::error_response(api::internal_error(label.error()));
  if (!*label) co_return refused(label->error().status, label->error().message);
  const std::string typed = "Message from " + **label + ": " + body.text;
  auto typing = seats::prompt_agent(*seat, typed, std::nullopt, 10000, cx.request().client_gone);
  auto sent = co_await std::move(typing);
  if (!sent) co_return api::error_response(api::from_text(std::move(sent.error())));
  co_return http::Response::json_text(200, json::to_json(Delivered{true, *seat}));
}

struct Stopped {
  bool ok = true;
  std::string stopped, closed_pane;
  std::optional<std::string> token_revoke_error;
  static const json::Record<Stopped>& json_record() {
    static const auto r = json::record<Stopped>(
        "TabAgentStopped", json::field("ok", &Stopped::ok), json::field("stopped", &Stopped::stopped),
        json::field("closedPane", &Stopped::closed_pane), json::field("tokenRevokeError", &Stopped::token_revoke_error));
    return r;
  }
};

// DELETE …/tab-agents/:view: the view's seat ended and its grants and
// tokens revoked (also those of a seat that is no longer live).
http::Response stop_route(api::Context& cx, api::Param<"id"> path_id, api::Param<"view"> path_view) {
  const std::string project = path_id.value;
  const std::string view = path_view.value;
  if (auto found = find_tab(cx.state().root, project, view); !found)
    return refused(found.error().status, found.error().message);
  const std::string name = name_for(project, view);
  auto live = seats::find_live(name);
  if (!live) {
    seat_grants::revoke_seat_access(name);
    return refused(404, "seat `" + name + "` is not running \xE2\x80\x94 nothing to stop");
  }
  const std::string pane = live->terminal_id;
  recorder::EndReason reason;
  reason.kind = recorder::EndReason::Kind::Closed;
  reason.closed_by = "tab-agent";
  seats::end_seat(name, std::move(reason));
  return http::Response::json_text(200, json::to_json(Stopped{true, name, pane, seat_grants::revoke_seat_access(name)}));
}

// What the hand-off routes read of a project's tab agents.
handoffs::TabSource tab_source_here() {
  handoffs::TabSource s;
  s.find_view = [](const fs::path& root, std::string_view project,
                   std::string_view view) -> Result<void, handoffs::TabRefusal> {
    auto found = find_tab(root, project, view);
    if (!found) return std::unexpected(handoffs::TabRefusal{found.error().status, found.error().message});
    return {};
  };
  s.roster = [](const fs::path& root,
                std::string_view project) -> Result<std::vector<handoffs::TabSeat>, handoffs::TabRefusal> {
    auto r = roster(root, project);
    if (!r) return std::unexpected(handoffs::TabRefusal{r.error().status, r.error().message});
    std::vector<handoffs::TabSeat> out;
    for (const auto& row : r->rows) out.push_back(handoffs::TabSeat{row.view_id, row.label, row.name, row.running});
    return out;
  };
  // No process document is read in this build, so no edge names a next stage.
  s.process_edges = [](const fs::path&, std::string_view) { return std::vector<std::pair<std::string, std::string>>{}; };
  return s;
}

// GET /api/projects/:id/runs: from memory; an unknown project has none.
http::Response runs_route(api::Context& cx, api::Param<"id"> path_id) {
  json::Array out;
  if (cx.state().runs)
    for (const auto& r : project_runs(*cx.state().runs, path_id.value)) out.push_back(r.to_json());
  return http::Response::json_text(200, json::write(json::Value(json::Object{{"runs", json::Value(std::move(out))}})));
}

// GET /api/runs/:run_id
http::Response run_route(api::Context& cx, api::Param<"run_id"> path_run) {
  std::optional<runs::BlockRun> run;
  if (cx.state().runs) run = lookup_run(*cx.state().runs, path_run.value);
  if (!run) return refused(404, "no such run: " + path_run.value);
  return http::Response::json_text(200, json::write(json::Value(json::Object{{"run", run->to_json()}})));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/tab-agents", &roster_route);
  routes.get("/api/projects/:id/tab-agents/:view/context", &context_route);
  routes.post("/api/projects/:id/tab-agents/:view/start", &start_route);
  routes.post("/api/projects/:id/tab-agents/:view/prompt", &prompt_route);
  routes.post("/api/projects/:id/tab-agents/:view/message", &message_route);
  routes.del("/api/projects/:id/tab-agents/:view", &stop_route);
  routes.get("/api/projects/:id/runs", &runs_route, api::Runs::WhereRead);
  routes.get("/api/runs/:run_id", &run_route, api::Runs::WhereRead);
  handoffs::set_tab_source(tab_source_here());
}

}  // namespace rez::tab_agents
