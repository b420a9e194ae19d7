/*
 * Answers the HTTP requests about the session document, its tab lists, the panes and the session
 * listings. The document is one JSON object loaded from and saved under the state's root, holding
 * both the followed project and the tabs. Its two writers each replace one member and hold
 * document_lock() from load to save, so neither loses the other's change. Closing a pane works on
 * live terminals and seats instead, and the listings are gathered afresh for each request. The
 * router at the end binds the handlers to their paths.
 */
#include "seats/session/routes.hpp"

#include <algorithm>
#include <map>

#include "terminals/hook_channel/install.hpp"
#include "governance/seat_grants/seat_grants.hpp"
#include "seats/seats/end.hpp"
#include "seats/seats/seats.hpp"
#include "seats/session/session.hpp"
#include "seats/session/views.hpp"
#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/state/state.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/existing.hpp"
#include "project/projects/projects.hpp"
#include "repo/worktrees/scan.hpp"
#include "service/bus/bus.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/terminals/screen.hpp"

namespace rez::session {

namespace fs = std::filesystem;

namespace {

http::Response failed_session(api::ApiError e) { return api::error_response(e); }
http::Response answered_session(json::Value v) { return http::Response::json_text(200, json::write(v)); }

// The record ties the JSON name "projectId" to project_id. It is a function-local static, so it is
// built once, on first use, and then shared by all requests.
struct SessionBody {
  std::string project_id;
  static const json::Record<SessionBody>& json_record() {
    static const auto r = json::record<SessionBody>("SessionBody", json::field("projectId", &SessionBody::project_id));
    return r;
  }
};

struct SessionTabsBody {
  json::OrderedMap<json::Value> tabs;
  static const json::Record<SessionTabsBody>& json_record() {
    static const auto r = json::record<SessionTabsBody>("SessionTabsBody", json::field("tabs", &SessionTabsBody::tabs));
    return r;
  }
};

struct OpenAnswer {
  std::string project_id;
  static const json::Record<OpenAnswer>& json_record() {
    static const auto r = json::record<OpenAnswer>("SessionOpened", json::field("projectId", &OpenAnswer::project_id));
    return r;
  }
};

struct SavedAnswer {
  // Counts the tab lists in the request, not those stored after the merge.
  std::uint64_t saved = 0;
  static const json::Record<SavedAnswer>& json_record() {
    static const auto r = json::record<SavedAnswer>("SessionTabsSaved", json::field("saved", &SavedAnswer::saved));
    return r;
  }
};

struct ClosedAnswer {
  bool ok = true;
  std::string closed;
  // Set only when a seat ran in the pane and taking back its access reported an error; the pane
  // still counts as closed and ok stays true.
  std::optional<std::string> token_revoke_error;
  static const json::Record<ClosedAnswer>& json_record() {
    static const auto r = json::record<ClosedAnswer>(
        "PaneClosed", json::field("ok", &ClosedAnswer::ok), json::field("closed", &ClosedAnswer::closed),
        json::field("tokenRevokeError", &ClosedAnswer::token_revoke_error));
    return r;
  }
};

// GET /api/session: the document without the window's tabs.
http::Response session_get(api::Context& cx) {
  const json::Object doc = load(cx.state().root);
  // The tabs' place goes to the document's last member; the others keep theirs.
  json::Object rest;
  // Removing the tabs moves the last member into the gap: {a, tabs, b, c} is answered as {a, c,
  // b}. When the tabs are last themselves, they are simply dropped.
  if (doc.find("tabs")) {
    const auto last = std::prev(doc.end());
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      // The last member was already written in the tabs' place, so it is skipped here; without
      // this it would appear twice.
      if (it == last && it->first != "tabs") continue;
      if (it->first == "tabs") {
        if (last->first != "tabs") rest.push_back(last->first, last->second);
        continue;
      }
      rest.push_back(it->first, it->second);
    }
  } else {
    rest = doc;
  }
  return answered_session(json::Value(std::move(rest)));
}

// POST /api/session: the project the windows follow.
http::Response session_post(api::Context& cx, const SessionBody& body) {
  const auto& root = cx.state().root;
  // Looked up first, so an unknown project changes neither the hooks nor the document.
  auto p = project::get_existing(root, body.project_id);
  if (!p) return failed_session(api::from_text(p.error().message));
  // The agent hook goes into the project's folders; its problems stay there.
  hooks::ensure_for_project(p->meta.repo, p->meta.working_dir, body.project_id);
  {
    // The lock spans load, change and save, because save writes the whole document and a tab save
    // in between would be lost. The block ends before the notification, which is sent only after a
    // successful save and without the lock held.
    std::lock_guard lk(document_lock());
    json::Object doc = load(root);
    doc.set("projectId", json::Value(body.project_id));
    if (auto s = save(root, doc); !s) return failed_session(api::ApiError{500, s.error().message});
  }
  bus::notify("session");
  return http::Response::json_text(200, json::to_json(OpenAnswer{body.project_id}));
}

// GET /api/session/tabs
http::Response tabs_get(api::Context& cx) {
  json::Object doc = load(cx.state().root);
  const json::Value* tabs = doc.find("tabs");
  json::Object out;
  // Missing tabs, or tabs that are not an object, are answered as {}, so the client finds an
  // object either way.
  out.push_back("tabs", tabs && tabs->is_object() ? *tabs : json::Value(json::Object{}));
  return answered_session(json::Value(std::move(out)));
}

// PUT /api/session/tabs: the request's tab lists merged into the stored ones.
http::Response tabs_put(api::Context& cx, const SessionTabsBody& body) {
  json::Object request;
  for (const auto& [key, value] : body.tabs) request.push_back(key, value);
  const auto& root = cx.state().root;
  // Held until the handler returns, so the merge works on the lists that are current when the
  // result is saved.
  std::lock_guard lk(document_lock());
  json::Object doc = load(root);
  const json::Value* held = doc.find("tabs");
  // Copies the stored lists, since held points into doc and doc.set below replaces that member.
  // Anything but an object counts as no lists.
  json::Object stored = held && held->is_object() ? held->as_object() : json::Object{};
  auto merged = merge_tab_lists(std::move(stored), request, clock::now_unix_ms());
  // A refused merge returns before doc.set and save, leaving the stored tabs as they were.
  if (!merged) return failed_session(api::bad_request(std::move(merged.error().message)));
  doc.set("tabs", json::Value(std::move(*merged)));
  if (auto s = save(root, doc); !s) return failed_session(api::ApiError{500, s.error().message});
  return http::Response::json_text(200, json::to_json(SavedAnswer{body.tabs.size()}));
}

// DELETE /api/agents/panes/:pane_id: what runs in the pane ends, and the
// credentials of an agent in it are taken back.
http::Response close_pane(api::Context&, api::Param<"pane_id"> path_pane) {
  const std::string id = path_pane.value;
  if (auto ok = terminals::check_terminal_id(id); !ok) return failed_session(api::bad_request(ok.error()));
  if (!pty::terminal_info(id)) return failed_session(api::ApiError{404, "no such terminal: " + id});
  std::optional<std::string> token_error;
  // A seat is ended through end_seat, with "pane" recorded as the closer, and then loses its
  // access; a terminal without a seat is just closed.
  if (auto seat = seats::find_by_terminal(id)) {
    recorder::EndReason reason;
    reason.kind = recorder::EndReason::Kind::Closed;
    reason.closed_by = "pane";
    seats::end_seat(seat->name, std::move(reason));
    token_error = seat_grants::revoke_seat_access(seat->name);
  } else {
    pty::close_terminal(id);
  }
  // Runs for both kinds of pane, after what ran in it was told to end.
  seat_grants::revoke_closed_pane(id);
  return http::Response::json_text(200, json::to_json(ClosedAnswer{true, id, token_error}));
}

// GET /api/projects/:id/sessions
http::Response project_sessions_route(api::Context&, const api::Project& p) {
  const json::Value* title = p.meta.is_object() ? p.meta.find("title") : nullptr;
  // A project whose metadata is no object or has no string title goes by its id.
  json::Object o;
  o.push_back("sessions", json::Value(project_sessions(p.id, title && title->is_string() ? title->as_string() : p.id)));
  return answered_session(json::Value(std::move(o)));
}

// GET /api/sessions: every project's sessions, agent sessions and last activity.
http::Response sessions_overview(api::Context& cx) {
  const auto& root = cx.state().root;
  auto metas = projects::list_meta(root);
  if (!metas) return failed_session(api::from_text(metas.error().message));
  const json::Value worktrees = cx.state().worktrees ? worktrees::snapshot(*cx.state().worktrees) : json::Value(nullptr);
  // The index and the time are taken once before the loops, so every project's agents are judged
  // against the same data and the same moment.
  const HookIndex index = hook_sessions_by_folder();
  const std::int64_t now = clock::now_unix_ms();
  json::Object projects, agents, activity;
  for (const auto& m : *metas) {
    // A project with nothing to show is left out of that member: one with activity but no agents
    // or sessions appears under "activity" alone.
    if (auto at = changelog::last_activity_ms(root, m.id)) activity.push_back(m.id, *at);
    auto rows = checkout_agents(m, worktree_group(worktrees, m.id), index, now);
    if (!rows.empty()) agents.push_back(m.id, json::Value(std::move(rows)));
  }
  for (const auto& m : *metas) {
    auto rows = project_sessions(m.id, m.title);
    if (!rows.empty()) projects.push_back(m.id, json::Value(std::move(rows)));
  }
  json::Object o;
  o.push_back("projects", json::Value(std::move(projects)));
  o.push_back("agents", json::Value(std::move(agents)));
  o.push_back("activity", json::Value(std::move(activity)));
  return answered_session(json::Value(std::move(o)));
}

}  // namespace

// The names after the colons must match what the handlers ask for, as close_pane does with
// Param<"pane_id">.
void router(api::Routes& routes) {
  routes.get("/api/session", &session_get);
  routes.post("/api/session", &session_post);
  routes.get("/api/session/tabs", &tabs_get);
  routes.put("/api/session/tabs", &tabs_put);
  routes.get("/api/sessions", &sessions_overview);
  routes.get("/api/projects/:id/sessions", &project_sessions_route);
  routes.del("/api/agents/panes/:pane_id", &close_pane);
}

}  // namespace rez::session
