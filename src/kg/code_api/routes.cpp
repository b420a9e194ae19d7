/*
 * Serves the HTTP routes for building a project's code graph and for showing and steering its map.
 * Handlers with a project id resolve the project first and stop if that fails. A control call
 * takes a round trip: control_route sends a command with a fresh request id to the desktop and
 * waits, the tab's answer comes in as a separate request to report_route, and that stores the
 * state and answers the waiter under the same id. The page route builds the map, scopes it if
 * asked, patches it and serves it sandboxed.
 */
#include "kg/code_api/routes.hpp"

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/state/state.hpp"
#include "kg/code_api/code_map.hpp"
#include "kg/code_api/map_page.hpp"
#include "kg/code_api/queries.hpp"
#include "kg/code_api/status.hpp"
#include "kg/razud/razud.hpp"
#include "control/daemon/desktop.hpp"
#include "terminals/tab_bridge/answers.hpp"
#include "control/errors/errors.hpp"

namespace rez::code_api {

namespace {

// {"error": text}: 404 when it says "no such", else 400.
api::Failure error_for_text(std::string text) {
  // The status hangs on the wording, so rephrasing a message that says "no such" turns its 404
  // into a 400.
  const bool missing = text.find("no such") != std::string::npos;
  return error_reply(missing ? 404 : 400, std::move(text));
}

Result<api::Project, api::Failure> code_project(api::Context& cx, const std::string& id) {
  auto p = api::Project::resolve(cx, id);
  if (!p) {
    // Only the ApiError form gets its status from the text; other failures pass through as they
    // came.
    if (const auto* e = std::get_if<api::ApiError>(&p.error().form())) return std::unexpected(error_for_text(e->message));
    return std::unexpected(std::move(p.error()));
  }
  return p;
}

Result<json::Value, api::Failure> project_status_route(api::Context& cx, const api::Param<"id">& id) {
  auto p = code_project(cx, id.value);
  if (!p) return std::unexpected(std::move(p.error()));
  return json::Value(code_status(cx.state().root, p->dir, p->meta));
}

Result<json::Value, api::Failure> global_status_route(api::Context&) {
  return json::Value(razud::engine_status(std::nullopt, std::nullopt));
}

// The build's body: whether to write deep summaries as well.
struct BuildBody {
  bool deep = false;
  static const json::Record<BuildBody>& json_record() {
    static const auto r = json::record<BuildBody>("BuildBody", json::field("deep", &BuildBody::deep).defaulted());
    return r;
  }
};

Result<http::Response, api::Failure> build_route(api::Context& cx, const api::Param<"id">& id) {
  auto p = code_project(cx, id.value);
  if (!p) return std::unexpected(std::move(p.error()));
  // A missing, empty or unreadable body builds without deep summaries.
  bool deep = false;
  if (auto body = json::read<BuildBody>(cx.request().body)) deep = body->deep;
  auto started = start_build(cx.state().root, id.value, p->dir, p->meta, deep);
  if (!started) {
    // A message containing "running" becomes 409, a conflict with a build under way, and must be
    // tested first because error_for_text would make it a 400.
    const bool running = started.error().message.find("running") != std::string::npos;
    return std::unexpected(running ? error_reply(409, std::move(started.error().message))
                                   : error_for_text(std::move(started.error().message)));
  }
  // 202, because only the start is confirmed; the job id stands for the work still going on.
  return http::Response::json_text(202, json::write(json::Value(json::Object{{"jobId", *started}})));
}

Result<json::Value, api::Failure> install_route(api::Context&) {
  // Checked before anything is installed, so a caller who is not a person gets 403 and changes
  // nothing.
  if (!actor::caller_is_person())
    return std::unexpected(error_reply(403, "installing Razud is for the person at this machine only"));
  auto v = razud::install_razud();
  if (!v) return std::unexpected(error_for_text(std::move(v.error().message)));
  return json::Value(json::Object{{"version", *v}});
}

// ---------------------------------------------------------------- code map

struct ControlBody {
  std::string action;
  std::optional<std::string> nodeId, symbol, path, q;
  std::optional<bool> enter;
  std::optional<std::string> tab;
  std::optional<double> factor;
  static const json::Record<ControlBody>& json_record() {
    static const auto r = json::record<ControlBody>(
        "CodeMapControlBody", json::field("action", &ControlBody::action),
        json::field("nodeId", &ControlBody::nodeId).defaulted(), json::field("symbol", &ControlBody::symbol).defaulted(),
        json::field("path", &ControlBody::path).defaulted(), json::field("q", &ControlBody::q).defaulted(),
        json::field("enter", &ControlBody::enter).defaulted(), json::field("tab", &ControlBody::tab).defaulted(),
        json::field("factor", &ControlBody::factor).defaulted());
    return r;
  }
};

// What the tab posts back; requestId has to be the one sent in the command, or the waiting control
// call is not matched.
struct ReportBody {
  std::string requestId;
  bool ok = false;
  json::Value state;
  std::optional<std::string> error;
  static const json::Record<ReportBody>& json_record() {
    static const auto r = json::record<ReportBody>(
        "CodeMapReportBody", json::field("requestId", &ReportBody::requestId), json::field("ok", &ReportBody::ok),
        json::field("state", &ReportBody::state).defaulted(), json::field("error", &ReportBody::error).defaulted());
    return r;
  }
};

http::Response map_json(json::Object o) { return http::Response::json_text(200, json::write(json::Value(std::move(o)))); }
// A refusal is a 200 with ok false: the request was well formed, but no tab or target could carry
// it out. Malformed requests go through map_error instead.
http::Response map_refused(std::string why) {
  return map_json(json::Object{{"ok", false}, {"error", std::move(why)}});
}
http::Response map_error(std::uint16_t status, std::string text) {
  return api::error_reply(status, std::move(text));
}

// "src/app//" becomes "src/app". The folder test adds its own slash, so a prefix that kept one
// would match nothing below it.
std::string map_trim_slashes(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// Checks the action and its arguments, builds the command, sends it and waits for the tab's
// answer. Lookups and the send go through on_pool and are awaited, so the blocking work is not
// done in the coroutine itself.
api::Async<http::Response> control_route(api::Context& cx, const api::Param<"id">& id, const ControlBody& body) {
  const std::string project = id.value;
  // cx is captured by reference and has to outlive the await; the id is copied.
  auto looked = api::on_pool([&cx, project] { return code_project(cx, project); });
  auto found = co_await std::move(looked);
  // Two results are nested: the outer one fails when the pool job itself did, the inner one when
  // the project could not be resolved.
  if (!found) co_return map_error(500, found.error());
  if (!*found) co_return api::render(found->error());
  static const std::vector<std::string_view> actions{"scope", "focus", "select", "search", "tab", "zoom", "reset", "state"};
  if (std::find(actions.begin(), actions.end(), body.action) == actions.end())
    co_return map_error(400, "unknown code-map action '" + body.action +
                                 "' \u2014 expected one of scope, focus, select, search, tab, zoom, reset, state");
  const auto scope_now = current_scope(project);
  json::Object cmd{{"action", body.action}};
  // Held back until the tab confirms, so a scope it refuses does not replace the stored one.
  std::optional<std::string> pending_scope;
  if (body.action == "zoom") {
    cmd.push_back("factor", body.factor.value_or(1.25));
  } else if (body.action == "scope") {
    if (!body.path) co_return map_error(400, "the 'scope' action needs a `path`");
    auto checked = razud::check_repo_path(*body.path);
    if (!checked) co_return map_error(400, checked.error().message);
    pending_scope = map_trim_slashes(*checked);
    cmd.push_back("path", *pending_scope);
  } else if (body.action == "focus" || body.action == "select") {
    // The closure owns copies of what it needs, because it runs apart from this coroutine's frame.
    auto resolving = api::on_pool([dir = found->value().dir, project, body, scope_now] {
      return resolve_map_target(dir, project, body.nodeId, body.symbol, scope_now);
    });
    auto target = co_await std::move(resolving);
    if (!target) co_return map_refused(target.error());
    if (!*target) co_return map_refused(target->error().message);
    cmd.push_back("nodeId", **target);
  } else if (body.action == "search") {
    // An absent query is sent as empty text, which clears the search box in the page.
    cmd.push_back("q", body.q.value_or(""));
    cmd.push_back("enter", body.enter.value_or(false));
  } else if (body.action == "tab") {
    if (!body.tab || body.tab->empty()) co_return map_error(400, "the 'tab' action needs a `tab` name");
    cmd.push_back("tab", *body.tab);
  }
  const std::string request_id = new_request_id();
  cmd.push_back("projectId", project);
  cmd.push_back("requestId", request_id);
  // Registered before the command is sent; otherwise a quick answer could arrive with nobody
  // waiting for it.
  auto waiter = tab_bridge::await_window_answer(request_id);
  auto sending = api::on_pool([cmd] { return daemon::deliver_to_desktop("center-tab://code-map", json::Value(cmd)); });
  auto sent = co_await std::move(sending);
  if (!sent || !*sent) {
    // Each way out after registering has to drop the request, or its entry would stay behind.
    tab_bridge::forget_window_request(request_id);
    co_return map_refused("no code-map tab is open");
  }
  // After three seconds without an answer the call gives up with the same sentence as a failed
  // send.
  auto waiting = waiter.wait(std::chrono::milliseconds(3000));
  auto reply = co_await std::move(waiting);
  tab_bridge::forget_window_request(request_id);
  if (!reply) co_return map_refused("no code-map tab is open");
  // Only a boolean true under ok stores the new scope; a missing key, another type or false leaves
  // the old one in place.
  if (pending_scope && reply->is_object())
    if (const json::Value* ok = reply->find("ok"); ok && ok->is_bool() && ok->as_bool())
      store_scope(project, *pending_scope);
  co_return http::Response::json_text(200, json::write(*reply));
}

Result<json::Value, api::Failure> report_route(api::Context& cx, const api::Param<"id">& id, const ReportBody& body) {
  if (auto p = code_project(cx, id.value); !p) return std::unexpected(std::move(p.error()));
  // Stored before the waiter is answered, so a control caller who then asks for the state finds
  // this report. The state is stored even when ok is false.
  store_report(id.value, body.state);
  tab_bridge::answer_window_request(body.requestId, json::Value(json::Object{{"ok", body.ok},
                                                          {"state", body.state},
                                                          {"error", body.error ? json::Value(*body.error) : json::Value()}}));
  return json::Value(json::Object{{"ok", true}});
}

http::Response map_page_route(api::Context& cx, const CodeMapQuery& q, const api::Param<"id">& id) {
  auto p = api::Project::resolve(cx, id.value);
  if (!p) {
    if (const auto* e = std::get_if<api::ApiError>(&p.error().form())) return map_error(404, e->message);
    return api::render(p.error());
  }
  const auto& theme = q.theme;
  const auto& path = q.path;
  auto page = build_map_page(p->dir, p->meta);
  if (!page) {
    // A missing prerequisite is an expected condition here, so it becomes a 200 with the sentence
    // under "none"; other failures keep their status.
    if (page.error().status == 404) return map_json(json::Object{{"none", page.error().sentence}});
    return map_error(page.error().status, page.error().sentence);
  }
  std::string text = std::move(*page);
  // A blank path counts as no path and leaves the graph whole.
  if (path && !std::string(text::trim(*path)).empty()) {
    auto checked = razud::check_repo_path(*path);
    if (!checked) return map_error(400, checked.error().message);
    std::string title;
    // Serves as the subtitle only when the graph brings none of its own.
    if (const json::Value* t = p->meta.is_object() ? p->meta.find("title") : nullptr; t && t->is_string())
      title = t->as_string();
    auto scoped = scope_page_graph(text, map_trim_slashes(*checked), title);
    if (!scoped) return map_error(500, scoped.error().sentence);
    text = std::move(*scoped);
  }
  // Runs from the inside out: the shim first, since the control script is placed by finding it.
  // Scoping is already done, so these steps don't touch the graph it rewrites.
  text = fix_default_tab(insert_viewer_handle(insert_control_script(insert_storage_shim(std::move(text)))));
  // Any other theme is ignored without an error, and the page then carries no data-theme
  // attribute.
  if (theme == "light" || theme == "dark") text = insert_theme(std::move(text), *theme);
  http::Response r = http::Response::text(200, std::move(text), "text/html; charset=utf-8");
  // Without allow-same-origin the browser gives the page an opaque origin. Reading localStorage
  // then throws, which is why the shim is needed, and the page can talk to its parent window only
  // through messages.
  r.headers.set("content-security-policy", "sandbox allow-scripts allow-forms allow-popups allow-modals");
  // The text depends on the current wiring file and on the scope asked for, so a stored copy could
  // show an old graph.
  r.headers.set("cache-control", "no-store");
  r.headers.set("x-content-type-options", "nosniff");
  return r;
}

http::Response map_scopes_route(api::Context& cx, const api::Param<"id">& id) {
  auto p = api::Project::resolve(cx, id.value);
  if (!p) {
    if (const auto* e = std::get_if<api::ApiError>(&p.error().form())) return map_error(404, e->message);
    return api::render(p.error());
  }
  auto page = build_map_page(p->dir, p->meta);
  // Unlike the page route, a missing graph stays a 404 here. The folders are counted on the
  // unscoped page, so the current scope does not shrink the list.
  if (!page) return map_error(page.error().status, page.error().sentence);
  auto scopes = map_scopes(*page);
  if (!scopes) return map_error(scopes.error().status, scopes.error().sentence);
  return http::Response::json_text(200, json::write(*scopes));
}

Result<json::Value, api::Failure> state_route(api::Context& cx, const api::Param<"id">& id) {
  // Checked first because map_state answers an unknown id with an all-null record, which would
  // look like a project that has not reported yet.
  if (auto p = code_project(cx, id.value); !p) return std::unexpected(std::move(p.error()));
  return json::Value(map_state(id.value));
}

}  // namespace

// The ":id" in a pattern and the Param name in its handler have to agree. The two routes under
// /api/kg/code belong to no project, and their handlers take no id.
void router(api::Routes& routes) {
  routes.get("/api/projects/:id/kg/code/status", &project_status_route);
  routes.post("/api/projects/:id/kg/code/build", &build_route);
  routes.get("/api/kg/code/status", &global_status_route);
  routes.post("/api/kg/code/install", &install_route);
  routes.post("/api/projects/:id/kg/code-map/control", &control_route);
  routes.post("/api/projects/:id/kg/code-map/report", &report_route);
  routes.get("/api/projects/:id/kg/code-map/state", &state_route);
  routes.get("/api/projects/:id/kg/code-map", &map_page_route);
  routes.get("/api/projects/:id/kg/code-map/scopes", &map_scopes_route);
}

}  // namespace rez::code_api
