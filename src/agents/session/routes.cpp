/*
 * Answers the HTTP requests about the stored session document, about closing a pane and about the
 * sessions of the projects. The document holds the project the windows follow and their tab lists;
 * the two handlers that change it load, alter and save it under `document_lock`, so that neither
 * loses the other's change. The sessions views store nothing here: they join running terminals,
 * seats, sessions reported by hooks and the worktree snapshot anew for each request.
 * `project_sessions` builds the terminal side and `checkout_agents` the hook side, and
 * `sessions_overview` puts both together by project id. `router` ties the handlers to their paths.
 */
#include "agents/session/routes.hpp"

#include <algorithm>
#include <map>

#include "agents/hooks/install.hpp"
#include "agents/hooks/registry.hpp"
#include "agents/seat_grants/seat_grants.hpp"
#include "agents/seats/end.hpp"
#include "agents/seats/seats.hpp"
#include "agents/session/session.hpp"
#include "agents/subagent_card/card.hpp"
#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/state/state.hpp"
#include "project/changelog/lines.hpp"
#include "project/project/existing.hpp"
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

// The record maps the member to its name in JSON, here `projectId`; it is built once, on first
// use.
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
  // Counts the tab lists in the request, not those in the document after the merge.
  std::uint64_t saved = 0;
  static const json::Record<SavedAnswer>& json_record() {
    static const auto r = json::record<SavedAnswer>("SessionTabsSaved", json::field("saved", &SavedAnswer::saved));
    return r;
  }
};

// `ok` stays true when the pane was closed but taking back the credentials failed; that failure is
// told in `tokenRevokeError`.
struct ClosedAnswer {
  bool ok = true;
  std::string closed;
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
  if (doc.find("tabs")) {
    // The document holds at least `tabs` here, so there is a last member to step back to.
    const auto last = std::prev(doc.end());
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (it == last && it->first != "tabs") continue;
      if (it->first == "tabs") {
        // Members a, tabs, b, c come out as a, c, b: c fills the gap and is skipped at its own
        // turn. When `tabs` is itself the last member, nothing takes its place.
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
  // The project is looked up before anything is written, so an unknown id leaves both the hook
  // folders and the document untouched.
  auto p = project::get_existing(root, body.project_id);
  if (!p) return failed_session(api::from_text(p.error().message));
  // The agent hook goes into the project's folders; its problems stay there.
  hooks::ensure_for_project(p->meta.repo, p->meta.working_dir, body.project_id);
  {
    // The lock spans load and save: a tab save in between would otherwise be overwritten by this
    // older copy of the document. The block ends before the notice, so the lock is not held while
    // listeners are told.
    std::lock_guard lk(document_lock());
    json::Object doc = load(root);
    doc.set("projectId", json::Value(body.project_id));
    if (auto s = save(root, doc); !s) return failed_session(api::ApiError{500, s.error()});
  }
  // Reached only after a good save, so listeners that read the document again find the new project
  // in it.
  bus::notify("session");
  return http::Response::json_text(200, json::to_json(OpenAnswer{body.project_id}));
}

// GET /api/session/tabs
http::Response tabs_get(api::Context& cx) {
  json::Object doc = load(cx.state().root);
  const json::Value* tabs = doc.find("tabs");
  json::Object out;
  // A missing or malformed `tabs` is answered as an empty object, so clients can rely on the
  // shape.
  out.push_back("tabs", tabs && tabs->is_object() ? *tabs : json::Value(json::Object{}));
  return answered_session(json::Value(std::move(out)));
}

// PUT /api/session/tabs: the request's tab lists merged into the stored ones.
http::Response tabs_put(api::Context& cx, const SessionTabsBody& body) {
  json::Object request;
  for (const auto& [key, value] : body.tabs) request.push_back(key, value);
  const auto& root = cx.state().root;
  // Held until the handler returns, as the merge builds on the stored lists and must be saved
  // before another request reads them.
  std::lock_guard lk(document_lock());
  json::Object doc = load(root);
  const json::Value* held = doc.find("tabs");
  // Stored tabs that are not an object are replaced by an empty set instead of failing the
  // request.
  json::Object stored = held && held->is_object() ? held->as_object() : json::Object{};
  auto merged = merge_tab_lists(std::move(stored), request, clock::now_unix_ms());
  // A refused merge returns before `save`, so a bad request changes none of the stored lists.
  if (!merged) return failed_session(api::bad_request(std::move(merged.error())));
  doc.set("tabs", json::Value(std::move(*merged)));
  if (auto s = save(root, doc); !s) return failed_session(api::ApiError{500, s.error()});
  return http::Response::json_text(200, json::to_json(SavedAnswer{body.tabs.size()}));
}

// DELETE /api/agents/panes/:pane_id: what runs in the pane ends, and the
// credentials of an agent in it are taken back.
http::Response close_pane(api::Context&, api::Param<"pane_id"> path_pane) {
  const std::string id = path_pane.value;
  // A malformed id is a bad request, while a well-formed one with no terminal behind it gives 404.
  if (auto ok = terminals::check_terminal_id(id); !ok) return failed_session(api::bad_request(ok.error()));
  if (!pty::terminal_info(id)) return failed_session(api::ApiError{404, "no such terminal: " + id});
  std::optional<std::string> token_error;
  // A pane with a seat is ended through the seat, so that the reason for its end goes along;
  // closing the terminal directly is for panes that have none.
  if (auto seat = seats::find_by_terminal(id)) {
    recorder::EndReason reason;
    reason.kind = recorder::EndReason::Kind::Closed;
    reason.closed_by = "pane";
    seats::end_seat(seat->name, std::move(reason));
    token_error = seat_grants::revoke_seat_access(seat->name);
  } else {
    pty::close_terminal(id);
  }
  // Runs for both kinds of pane, whether or not the seat's own access could be revoked above.
  seat_grants::revoke_closed_pane(id);
  return http::Response::json_text(200, json::to_json(ClosedAnswer{true, id, token_error}));
}

// ---- the sessions views

std::int64_t hook_activity(const hooks::StatusEntry& e) {
  // A session can be quiet while its subagents work, so their times count too: a session updated
  // at 100 with subagents at 80 and 140 was active at 140.
  std::int64_t t = e.updated_at;
  for (const auto& s : e.subagents) t = std::max(t, s.updated_at);
  return t;
}

// The keys are the same for each session: a missing title or transcript is null and a missing tab
// is an empty string, unlike `session_json`, which leaves such keys out.
json::Value hook_session_json(const hooks::StatusEntry& e) {
  json::Object o;
  o.push_back("tabId", e.tab_id.value_or(""));
  o.push_back("sessionId", e.session_id);
  o.push_back("cwd", e.cwd);
  o.push_back("title", e.title ? json::Value(*e.title) : json::Value(nullptr));
  o.push_back("updatedAt", e.updated_at);
  o.push_back("transcriptPath", e.transcript_path ? json::Value(*e.transcript_path) : json::Value(nullptr));
  return json::Value(std::move(o));
}

// Starts from the seat view of the pane and sets the members of a tab over it, so a key that
// `pane_json` already gave takes the value from here.
json::Value tab_of(const pty::TerminalInfo& t) {
  json::Value v = seats::pane_json(t);
  json::Object& o = v.as_object();
  auto seat = seats::find_by_terminal(t.id);
  // The fallback from tab id to seat name to terminal id gives a pane opened without a tab an id
  // as well.
  o.set("tabId", t.tab_id ? *t.tab_id : seat ? seat->name : t.id);
  std::optional<hooks::StatusEntry> hook;
  // Hook data is looked up only for a pane without a seat, so the title of a seat comes from its
  // label, its name or its profile.
  if (t.tab_id && !seat) hook = hooks::status_for_tab(t.cwd, *t.tab_id);
  std::string title, source;
  // Keeps the first text that is not empty, so the order of the calls below is the order of
  // preference. A pane with an empty hook title, the prompt "fix login" and the label "build" is
  // titled "fix login" with the source "prompt".
  auto pick = [&](const std::optional<std::string>& text, const char* from) {
    if (title.empty() && text && !text->empty()) {
      title = *text;
      source = from;
    }
  };
  if (hook) {
    pick(hook->title, "ai");
    pick(hook->prompt, "prompt");
  }
  pick(t.label.empty() ? std::nullopt : std::optional<std::string>(t.label), "terminal");
  if (seat) pick(seat->name, "seat");
  pick(t.profile, "profile");
  if (title.empty()) {
    title = "shell";
    source = "profile";
  }
  o.set("title", title);
  o.set("titleSource", source);
  o.set("paneCount", 1);
  const json::Value* st = o.find("agentStatus");
  // Only a pane with a seat can report an agent status; a plain shell reads "unknown".
  o.set("status", seat && st && st->is_string() ? st->as_string() : std::string("unknown"));
  std::int64_t last = std::max<std::int64_t>(hook ? hook_activity(*hook) : 0, pty::last_activity(t.id));
  // Zero means that no activity is known, so the key is left out instead of showing the start of
  // the epoch.
  if (last > 0) o.set("lastActiveAt", last);
  return v;
}

// One session per checkout of the project: the main folder's panes, then
// each worktree's, with their tabs and the sessions that can be resumed.
json::Array project_sessions(std::string_view project_id, const std::string& title) {
  std::map<std::string, std::vector<pty::TerminalInfo>> groups;  // "" is the main checkout
  // Terminals that have exited are left out, as are those of other projects or of none. The map is
  // sorted, so the empty key puts the main checkout before the worktrees.
  for (auto& t : pty::list_terminals())
    if (!t.exit_code && t.project_id && *t.project_id == project_id) groups[t.worktree.value_or("")].push_back(std::move(t));
  json::Array out;
  for (auto& [worktree, panes] : groups) {
    // Panes started at the same instant are ordered by id, so tabs do not change places between
    // two requests.
    std::sort(panes.begin(), panes.end(), [](const auto& a, const auto& b) {
      return a.started_at != b.started_at ? a.started_at < b.started_at : a.id < b.id;
    });
    json::Array tabs, resumable;
    std::int64_t last = 0;
    std::vector<std::string> folders;
    std::vector<hooks::StatusEntry> resumed;
    for (const auto& p : panes) {
      json::Value tab = tab_of(p);
      if (const json::Value* a = tab.find("lastActiveAt"); a && a->kind() == json::Kind::Int) last = std::max(last, a->as_int());
      tabs.push_back(std::move(tab));
      // Several panes often share a folder; asking for each folder once keeps its resumable
      // sessions from being listed once per pane.
      if (std::find(folders.begin(), folders.end(), p.cwd) == folders.end()) {
        folders.push_back(p.cwd);
        for (auto& e : hooks::sessions_in_folder(p.cwd)) resumed.push_back(std::move(e));
      }
    }
    // The sessions were gathered folder by folder, so they are sorted again here, newest first,
    // across the folders.
    std::stable_sort(resumed.begin(), resumed.end(), [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
    for (const auto& e : resumed) resumable.push_back(hook_session_json(e));
    json::Object s;
    // The bytes are a middle dot in UTF-8. Project "web" with worktree "/w/fix" is named "web ·
    // /w/fix" and titled "fix"; a path that ends in a slash has no file name and is shown whole.
    const std::string name = worktree.empty() ? std::string(project_id) : std::string(project_id) + " \xC2\xB7 " + worktree;
    s.push_back("sessionName", name);
    s.push_back("title", worktree.empty() ? title : fs::path(worktree).filename().string().empty() ? worktree
                                                                                                  : fs::path(worktree).filename().string());
    // Both counts are the same because a tab has exactly one pane here, and both are read before
    // `tabs` is moved away below.
    s.push_back("tabCount", static_cast<std::uint64_t>(tabs.size()));
    s.push_back("paneCount", static_cast<std::uint64_t>(tabs.size()));
    s.push_back("tabs", json::Value(std::move(tabs)));
    s.push_back("resumable", json::Value(std::move(resumable)));
    if (!worktree.empty()) s.push_back("worktree", worktree);
    if (last > 0) s.push_back("lastActiveAt", last);
    out.push_back(json::Value(std::move(s)));
  }
  return out;
}

// GET /api/projects/:id/sessions
http::Response project_sessions_route(api::Context&, const api::Project& p) {
  // The title is used only when the project's meta is an object with a string title; otherwise the
  // project id stands in.
  const json::Value* title = p.meta.is_object() ? p.meta.find("title") : nullptr;
  json::Object o;
  o.push_back("sessions", json::Value(project_sessions(p.id, title && title->is_string() ? title->as_string() : p.id)));
  return answered_session(json::Value(std::move(o)));
}

// One tracked agent session as the sessions views show it.
json::Value session_json(const hooks::StatusEntry& e, const std::optional<std::string>& worktree) {
  json::Object o;
  o.push_back("sessionId", e.session_id);
  o.push_back("status", std::string(hooks::status_word(e.status)));
  o.push_back("interrupted", e.interrupted);
  o.push_back("ended", e.ended);
  o.push_back("lastActiveAt", hook_activity(e));
  o.push_back("subagents", json::Value(subagent_card::session_subagents(e)));
  if (worktree) o.push_back("worktree", *worktree);
  // Leaves the key out for a missing or empty text, so clients test for the key and not for an
  // empty string.
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v && !v->empty()) o.push_back(key, *v);
  };
  put("tabId", e.tab_id);
  put("title", e.title);
  put("tool", e.tool);
  put("toolTarget", e.tool_target);
  put("prompt", e.prompt);
  if (e.last_error) {
    json::Object err;
    if (e.last_error->tool) err.push_back("tool", *e.last_error->tool);
    err.push_back("message", e.last_error->message);
    err.push_back("at", e.last_error->at);
    o.push_back("lastError", json::Value(std::move(err)));
  }
  return json::Value(std::move(o));
}

using HookIndex = std::map<std::string, std::vector<hooks::StatusEntry>>;

// The hook-known sessions by their normalised folder, in the registry's order.
HookIndex hook_sessions_by_folder() {
  HookIndex out;
  for (auto& e : hooks::known_sessions()) {
    // Taken before `e` is moved into the list. `checkout_agents` normalises its folders the same
    // way, and without that the lookups would miss.
    std::string folder = hooks::normal_folder(e.cwd);
    out[folder].push_back(std::move(e));
  }
  return out;
}

// The agent sessions the hooks reported in the project's checkouts (its
// repository folder, its main worktree, then its other worktrees), newest
// first; an ended one five minutes after its last event and a stale one are
// left out.
json::Array checkout_agents(const project::Meta& m, const json::Value* group, const HookIndex& index, std::int64_t now) {
  std::vector<std::pair<std::int64_t, json::Value>> kept;
  // Adds the sessions whose folder is this checkout itself; one started in a subfolder has another
  // key and is not found.
  auto take = [&](const std::string& folder, const std::optional<std::string>& worktree) {
    auto it = index.find(hooks::normal_folder(folder));
    if (it == index.end()) return;
    for (const auto& e : it->second) {
      // The five minutes count from the session's own last event, while the sort below also counts
      // its subagents. A session ended at 1000000 is still listed at 1300000 and gone at 1300001.
      if (e.ended && now - e.updated_at > 300000) continue;
      if (e.stale) continue;
      kept.emplace_back(hook_activity(e), session_json(e, worktree));
    }
  };
  if (m.repo && !m.repo->empty()) {
    std::error_code ec;
    const auto canon = fs::canonical(*m.repo, ec);
    // A repository folder that no longer exists has no canonical path; it is skipped and the
    // worktrees are still looked at.
    if (!ec) take(canon.string(), std::nullopt);
  }
  const json::Value* trees = group && group->is_object() ? group->find("worktrees") : nullptr;
  auto is_main = [](const json::Value& w) {
    const json::Value* v = w.find("isMain");
    // A missing or malformed flag counts as not main, so such a worktree is listed under its own
    // path.
    return v && v->is_bool() && v->as_bool();
  };
  auto path_of = [](const json::Value& w) {
    const json::Value* v = w.find("path");
    return v && v->is_string() ? v->as_string() : std::string();
  };
  if (trees && trees->is_array()) {
    for (const auto& w : trees->as_array())
      if (w.is_object() && is_main(w)) {
        // Sessions of the main worktree carry no `worktree` key, like those of the repository
        // folder, and the first worktree marked as main ends the search.
        take(path_of(w), std::nullopt);
        break;
      }
    for (const auto& w : trees->as_array())
      if (w.is_object() && !is_main(w) && !path_of(w).empty()) take(path_of(w), path_of(w));
  }
  // Sessions with equal times keep the order of the checkouts: repository, main worktree, then the
  // others.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json::Array out;
  for (auto& [_, row] : kept) out.push_back(std::move(row));
  return out;
}

// The worktree group of a project in a registry snapshot, or none.
const json::Value* worktree_group(const json::Value& snapshot, std::string_view project_id) {
  const json::Value* list = snapshot.is_object() ? snapshot.find("projects") : nullptr;
  if (!list || !list->is_array()) return nullptr;
  for (const auto& g : list->as_array()) {
    const json::Value* id = g.is_object() ? g.find("projectId") : nullptr;
    if (id && id->is_string() && id->as_string() == project_id) return &g;
  }
  return nullptr;
}

// GET /api/sessions: every project's sessions, agent sessions and last activity.
http::Response sessions_overview(api::Context& cx) {
  const auto& root = cx.state().root;
  auto metas = projects::list_meta(root);
  if (!metas) return failed_session(api::from_text(metas.error().message));
  // Kept in a local for the whole request because `worktree_group` hands out pointers into it.
  // Without a worktree registry it is null, which reads as having no groups.
  const json::Value worktrees = cx.state().worktrees ? worktrees::snapshot(*cx.state().worktrees) : json::Value(nullptr);
  // The index and the time are taken once, so the hook registry is not walked again for each
  // project and the age limit is the same for them all.
  const HookIndex index = hook_sessions_by_folder();
  const std::int64_t now = clock::now_unix_ms();
  json::Object projects, agents, activity;
  for (const auto& m : *metas) {
    project::Activity a;
    // Projects without a known activity are left out, as are those without rows in `agents` and
    // `projects`; a client has to read a missing id as nothing to show.
    if (project::last_activity(root, m.id, a) && a.unix_ms > 0) activity.push_back(m.id, a.unix_ms);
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

// The `:pane_id` in the path has to match the name in the `api::Param` of `close_pane`, so the two
// change together.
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
