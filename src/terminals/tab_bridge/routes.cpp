/*
 * Connects the HTTP paths for centre tabs to the functions that do the work. Each handler takes
 * its typed path, query or body values, adds a context saying who is calling where that is needed,
 * and sends the outcome as JSON. The handlers hold no state of their own.
 */
#include "terminals/tab_bridge/routes.hpp"

#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/router/router.hpp"
#include "control/state/mode.hpp"
#include "control/state/state.hpp"
#include "files/run_scripts/queries.hpp"
#include "terminals/tab_bridge/control.hpp"
#include "terminals/tab_bridge/open.hpp"
#include "terminals/tab_bridge/queries.hpp"
#include "terminals/tab_bridge/requests.hpp"

namespace rez::tab_bridge {

namespace {

using Id = api::Param<"id">;
using TabId = api::Param<"tab_id">;

// The body is written out before the answer goes away, so the response does not depend on it.
http::Response answer(TabAnswer a) { return http::Response::json_text(a.status, json::write(a.body)); }

OpenContext context_of(api::Context& cx) {
  const std::string& actor = cx.call().actor.client;
  // Only the client named "ui" sets the second flag. The name is passed as well, because rules
  // further on tell the other callers apart.
  return OpenContext{cx.state().root, actor == "ui", mode::get() == mode::ProcessMode::Headless, actor};
}

http::Response open_route(api::Context& cx, const Id& id) {
  auto body = read_open_request_text(cx.request().body);
  // A body that cannot be read is answered in plain text, with the status the reader chose, and no
  // tab is opened.
  if (!body) return http::Response::text(body.error().status, std::move(body.error().text));
  return answer(open_tab(context_of(cx), id.value, *body));
}

http::Response list_route(api::Context&, const Id& id) {
  return http::Response::json_text(200, json::write(reported_workspaces(id.value)));
}

http::Response report_route(api::Context&, const Id& id, const ReportedWorkspace& body) {
  // The typed report is turned back into a value, so what is recorded has unknown keys removed and
  // defaults filled in.
  return answer(record_report(id.value, to_value(body)));
}

http::Response close_route(api::Context& cx, const Id& id, const TabId& tab) {
  return answer(close_tab(context_of(cx), id.value, tab.value));
}

http::Response run_route(api::Context& cx, const Id& id, const TabId& tab, const RunControlBody& body) {
  return answer(run_control(context_of(cx), id.value, tab.value, body.action));
}

http::Response split_route(api::Context& cx, const Id& id, const TabId& tab, const SplitBody& body) {
  return answer(split_pane(context_of(cx), id.value, tab.value, body.dir, body.command, body.title));
}

http::Response resumable_route(api::Context& cx, const run_scripts::ProjectWorktreeQuery& q, const Id& id) {
  return answer(resumable(context_of(cx), id.value, q.worktree));
}

http::Response resume_route(api::Context& cx, const run_scripts::ProjectWorktreeQuery& q, const Id& id,
                            const TabId& tab) {
  return answer(resume_tab(context_of(cx), id.value, tab.value, q.worktree));
}

// The only handler without a project in its path: the project comes from the query.
http::Response resume_plan_route(api::Context& cx, const ResumePlanQuery& q) {
  return answer(resume_plan(context_of(cx), q.projectId, q.worktree));
}

}  // namespace

// Listing and opening share one path and differ only by method.
void router(api::Routes& routes) {
  routes.get("/api/projects/:id/center-tabs", &list_route);
  routes.post("/api/projects/:id/center-tabs", &open_route);
  routes.post("/api/projects/:id/center-tabs/report", &report_route);
  routes.del("/api/projects/:id/center-tabs/:tab_id", &close_route);
  routes.post("/api/projects/:id/center-tabs/:tab_id/run", &run_route);
  routes.post("/api/projects/:id/center-tabs/:tab_id/split", &split_route);
  routes.post("/api/projects/:id/center-tabs/:tab_id/resume", &resume_route);
  routes.get("/api/projects/:id/resumable", &resumable_route);
  routes.get("/api/center-tabs/resume-plan", &resume_plan_route);
}

}  // namespace rez::tab_bridge
