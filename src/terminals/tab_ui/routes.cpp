/*
 * Serves the HTTP side of a tab's pane: reading and writing what the registry knows of a tab, and
 * two actions that type into the tab's terminal. A handler first turns project and tab into a
 * registry key, checks its input, then works on the registry under its lock. The actions take a
 * snapshot of the tab, let go of the lock, look at a copy of the terminal's screen, claim the tab
 * for a short time with try_begin, and write from a separate thread while the request waits. Since
 * the lock is not held during the typing, the claim is what keeps two presses from overlapping.
 */
#include "terminals/tab_ui/routes.hpp"

#include <exception>
#include <future>
#include <thread>
#include <type_traits>

#include "service/bus/bus.hpp"
#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "service/runtime_threads/threads.hpp"
#include "term/grid/grid.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/tab_ui/tab_ui.hpp"

namespace rez::tab_ui {

// The record is built on the first call and shared afterwards; initialisation of a function-local
// static is thread-safe, so concurrent requests may call this.
const json::Record<TabProjectQuery>& TabProjectQuery::json_record() {
  static const auto r =
      json::record<TabProjectQuery>("TabProjectQuery", json::field("project", &TabProjectQuery::project));
  return r;
}

const json::Record<TabStateQuery>& TabStateQuery::json_record() {
  static const auto r = json::record<TabStateQuery>("TabStateQuery", json::field("project", &TabStateQuery::project),
                                                    json::field("by", &TabStateQuery::by));
  return r;
}

namespace {

http::Response refused(const api::ApiError& e) { return api::error_response(e); }
http::Response ok(json::Value v) { return http::Response::json_text(200, json::write(v)); }

// What the two actions see of the tab's terminal.
struct Screen {
  std::uint64_t cols = 0;
  bool alt = false;
  std::vector<std::string> modes;
  std::uint64_t cursor_row = 0, cursor_col = 0;
  std::vector<std::string> rows;
  bool has(std::string_view mode) const { return std::find(modes.begin(), modes.end(), mode) != modes.end(); }
};
// Copies what the checks need while with_grid gives access to the grid, so the callers read a
// fixed picture and hold on to nothing of the terminal. An empty result is what the actions report
// as a terminal without a copy of its screen.
std::optional<Screen> screen_of(const std::string& id) {
  return pty::with_grid(id, [](grid::TerminalGrid& g) {
    const auto info = g.info();
    Screen s;
    s.cols = info.cols;
    s.alt = info.alt_screen;
    s.modes = info.modes;
    s.cursor_row = info.cursor.row;
    s.cursor_col = info.cursor.col;
    for (auto& r : g.core().screen_rows()) s.rows.push_back(std::move(r.text));
    return s;
  });
}

// Runs the typing in a thread of its own, which finishes its writes even
// when the request is dropped; waits for it. The outer error: it did not
// finish.
template <class F>
Result<std::invoke_result_t<F>, std::string> run_typing(F work) {
  // The promise is shared with the thread because get() can return while set_value is still
  // finishing; a promise on this stack could be gone by then. The thread's closure keeps it alive.
  auto done = std::make_shared<std::promise<std::invoke_result_t<F>>>();
  auto result = done->get_future();
  try {
    runtime_threads::start_thread("tab-typing", [done, work = std::move(work)]() mutable {
      try {
        done->set_value(work());
      } catch (...) {
        // Carries a failure of the work over to the waiting request: get() rethrows it there, and
        // the catch below turns it into the outer error, just as it does when the thread cannot be
        // started.
        done->set_exception(std::current_exception());
      }
    });
    return result.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// With typed false, why tells the caller the reason nothing was sent; after real typing the field
// is left out instead of being null.
json::Value open_answer(bool typed, std::optional<std::string_view> why) {
  json::Object o;
  o.push_back("ok", true);
  o.push_back("typed", typed);
  if (why) o.push_back("why", std::string(*why));
  return json::Value(std::move(o));
}

constexpr std::string_view kOnScreen = "the pane is on screen already";

// --------------------------------------------------------------- state

// The tab a route is for: its id, its project and its registry key.
struct Target {
  std::string tab, project, key;
};
// A missing project becomes "" in the struct but does not get out of here, because tab_key sees
// the optional itself and refuses its absence. The error is already a finished response, so
// handlers return it as it is.
Result<Target, http::Response> target(const TabProjectQuery& q, const api::Param<"tab">& path_tab) {
  Target t{path_tab.value, q.project.value_or(""), ""};
  auto key = tab_key(t.tab, q.project);
  if (!key) return std::unexpected(refused(key.error()));
  t.key = std::move(*key);
  return t;
}

// Each under one short hold of the registry lock.
TabUiView plain_view(const std::string& key, std::int64_t now) {
  // Passes false where get_tab passes its poll flag, so that an action's own look at the tab does
  // not count as a sign of life from the add-on.
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return view_tab(r, key, false, now);
}
// Claims the tab for duration_ms counted from now. False means an earlier action still holds it,
// and the caller must then write nothing to the terminal.
bool try_begin(const std::string& key, std::int64_t now, std::int64_t duration_ms) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return begin_action(r, key, now, duration_ms);
}

http::Response list_tabs(api::Context&, const TabProjectQuery& q) {
  if (!q.project) return refused({400, "send the project (?project=...): tab ids repeat across projects"});
  // There is no tab in this path and so no tab_key call to check the project; the check is made
  // here.
  if (!is_plain_id(*q.project))
    return refused({400, "'" + *q.project + "' is not a project id (letters, digits, _ and -, at most 128)"});
  const auto now = clock::now_unix_ms();
  std::vector<std::pair<std::string, TabUiView>> tabs;
  {
    // The lock covers just the copying of the list; the JSON is built from that copy, so a long
    // answer does not hold up other requests.
    auto& r = registry();
    std::lock_guard lk(r.mu);
    tabs = list_waiting_tabs(r, *q.project, now);
  }
  json::Array rows;
  for (const auto& [tab, v] : tabs) {
    json::Object row;
    row.push_back("tab", tab);
    json::Array pending;
    for (const auto& p : v.pending) pending.push_back(prompt_json(p));
    row.push_back("pending", json::Value(std::move(pending)));
    // A missing time is written as 0 here, while shown and seenAt below become null when the tab
    // has not reported them.
    row.push_back("pendingAt", v.pending_at.value_or(0));
    row.push_back("shown", v.shown ? json::Value(*v.shown) : json::Value(nullptr));
    row.push_back("seenAt", v.seen_at ? json::Value(*v.seen_at) : json::Value(nullptr));
    rows.push_back(json::Value(std::move(row)));
  }
  json::Object o;
  o.push_back("project", *q.project);
  o.push_back("tabs", json::Value(std::move(rows)));
  return ok(json::Value(std::move(o)));
}

http::Response get_tab(api::Context&, const TabStateQuery& q, const api::Param<"tab">& path_tab) {
  auto key = tab_key(path_tab.value, q.project);
  if (!key) return refused(key.error());
  // An empty by, as in "?by=", counts as absent: a plain read that does not mark the add-on as
  // seen.
  const bool poll = q.by && !q.by->empty();
  if (poll && *q.by != "mod") return refused({400, "by is 'mod' or absent, not '" + *q.by + "'"});
  const auto now = clock::now_unix_ms();
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return ok(view_json(view_tab(r, *key, poll, now)));
}

// The whole body is checked before the registry is touched, so a refusal leaves the tab as it was:
// {"shown":true,"limit":401} is answered with 400 and shown is not stored either.
http::Response put_tab(api::Context& cx, const TabProjectQuery& q, PutBody body, const api::Param<"tab">& path_tab) {
  auto t = target(q, path_tab);
  if (!t) return std::move(t.error());
  std::optional<Want> want;
  if (body.want) {
    if (*body.want == "show")
      want = Want::Show;
    else if (*body.want == "hide")
      want = Want::Hide;
    else
      return refused({400, "want is 'show' or 'hide', not '" + *body.want + "'"});
  }
  const bool width = body.columns || body.limit || body.docked;
  // A note by itself is not enough, since it is stored only along with want or shown. Fields count
  // by being present, so {"shown":false} is a valid write.
  if (!body.want && !body.shown && !body.pending && !width)
    return refused({400,
                    "send want ('show' or 'hide'), shown (true or false), the pane's width (columns, limit, docked), "
                    "pending (the prompts Claude waits on), or several"});
  const auto now = clock::now_unix_ms();
  std::optional<std::vector<PendingPrompt>> pending;
  if (body.pending) {
    auto checked = check_pending(*body.pending, now);
    if (!checked) return refused(checked.error());
    pending = std::move(*checked);
  }
  for (auto [field, value] : {std::pair{"columns", body.columns}, std::pair{"limit", body.limit}})
    if (value && (*value < 1 || *value > 400))
      return refused({400, std::string(field) + " is between 1 and 400, not " + std::to_string(*value)});
  TabUiView view;
  bool changed = false;
  {
    // One hold of the lock covers the whole write, so a reader cannot see new columns beside an
    // old pending list. The check above ensures that at least one branch runs; view ends up as the
    // result of the last one.
    auto& r = registry();
    std::lock_guard lk(r.mu);
    if (want || body.shown) view = apply_wish(r, t->key, want, body.shown, body.note, now);
    if (width) view = apply_width_report(r, t->key, WidthReport{body.columns, body.limit, body.docked}, now);
    if (pending) std::tie(view, changed) = apply_pending(r, t->key, std::move(*pending), now);
  }
  // Published after the lock is released, and only for a pending list that differs from the stored
  // one; repeating the same list stays silent.
  if (changed) bus::notify_project(t->project, "interactive", t->tab, {"pending"});
  return ok(view_json(view));
}

// --------------------------------------------------------------- actions

http::Response open_pane(api::Context& cx, const TabProjectQuery& q, const api::Param<"tab">& path_tab) {
  auto t = target(q, path_tab);
  if (!t) return std::move(t.error());
  const auto now = clock::now_unix_ms();
  const TabUiView view = plain_view(t->key, now);
  // Tested first because the later checks rely on reported state, which says little once the
  // add-on has stopped polling.
  if (!mod_listens(view, now))
    return refused(conflict(
        "Claude is not answering in this tab, so its pane cannot be opened from here (a session without the "
        "Interactive mod, or one that ended)."));
  // Compares an optional: a tab that has not reported shown goes on to the terminal, where the
  // screen itself decides.
  if (view.shown == true) return ok(open_answer(false, kOnScreen));
  auto term = terminal_for_tab(t->tab, t->project);
  if (!term) return refused(term.error());
  auto screen = screen_of(term->id);
  if (!screen)
    return refused(conflict("This terminal keeps no copy of its screen, so REZ cannot tell whether the prompt is free."));
  if (!screen->alt) return refused(conflict("The program is not showing its own screen, so REZ will not type into it."));
  // The reported state can lag behind, so the title is also looked for on the screen. Typing the
  // command with the pane already open would be pointless.
  for (const auto& row : screen->rows)
    if (row.find(kPaneTitle) != std::string::npos) return ok(open_answer(false, kOnScreen));
  if (auto why = prompt_refusal(screen->rows, screen->cursor_row, screen->cursor_col))
    return refused(conflict("The pane was not opened for you: " + *why +
                            ". Press the button again when the prompt is free, or type /interactive."));
  // Claimed after the checks, so a refused press does not block the next one for 250 ms.
  if (!try_begin(t->key, now, 250)) return refused(conflict("The pane is being opened; try again in a moment."));
  const std::string id = term->id;
  auto typed = run_typing([id] { return type_open_command(id); });
  // Three layers are unpacked in order: the thread failed (500), the terminal rejected the write
  // (502), or another writer holds the terminal and nothing was typed (409). Each must be tested
  // before the next is dereferenced.
  if (!typed) return refused({500, "The typing stopped: " + typed.error()});
  if (!*typed) return refused({502, "The terminal did not take the command: " + typed->error()});
  if (!**typed)
    return refused(conflict("Someone else is typing in this terminal right now, so the pane was not opened; try again in a moment."));
  return ok(open_answer(true, std::nullopt));
}

http::Response drag_divider(api::Context& cx, const TabProjectQuery& q, WidthBody body,
                            const api::Param<"tab">& path_tab) {
  auto t = target(q, path_tab);
  if (!t) return std::move(t.error());
  if (body.columns < 23 || body.columns > 400)
    return refused({400, "columns is between 23 and 400, not " + std::to_string(body.columns)});
  const auto now = clock::now_unix_ms();
  const TabUiView view = plain_view(t->key, now);
  if (!mod_listens(view, now))
    return refused(conflict(
        "Claude is not answering in this tab, so its pane cannot be resized from here (a session without the "
        "Interactive mod, or one that ended)."));
  // Both are optionals, so a value not yet reported is refused in the same way as false.
  if (view.shown != true || view.docked != true)
    return refused(conflict(
        "The Interactive pane is not docked beside the conversation, so it has no width to change (it docks in the "
        "fullscreen layout from 110 columns)."));
  if (!view.columns) return refused(conflict("Claude has not said how wide the pane is yet; try again in a few seconds."));
  const std::uint64_t from = *view.columns;
  // A reported limit below 23 is raised to 23, the smallest width accepted above. With limit 10 a
  // request for 30 becomes 23; with limit 70 a request for 120 becomes 70; without a limit the
  // ceiling is 400.
  const std::uint64_t ceiling = view.limit ? std::max<std::uint64_t>(*view.limit, 23) : 400;
  const std::uint64_t to = std::min<std::uint64_t>(body.columns, ceiling);
  json::Object o;
  o.push_back("ok", true);
  // Compared after the clamping and before the terminal lookup, so a request that changes nothing
  // succeeds even when the tab has no terminal.
  if (from == to) {
    o.push_back("changed", false);
    o.push_back("from", from);
    o.push_back("to", to);
    return ok(json::Value(std::move(o)));
  }
  auto term = terminal_for_tab(t->tab, t->project);
  if (!term) return refused(term.error());
  auto screen = screen_of(term->id);
  if (!screen)
    return refused(conflict("This terminal keeps no copy of its screen, so REZ cannot tell where the divider is."));
  // The reports are written in SGR form and include moves with the button down, so the program
  // must have asked for both; otherwise it could take the bytes for typed text.
  if (!screen->alt || !screen->has("sgrMouse") || !(screen->has("mouseDrag") || screen->has("mouseMotion")))
    return refused(conflict(
        "Claude Code has not switched mouse reporting on in this terminal, so the divider cannot be dragged from "
        "here."));
  // Turns widths into columns and checks them against the drawn divider. At 150 columns, going
  // from 58 to 40 drags from column 150 - 58 = 92 to 150 - 40 = 110.
  auto span = divider_drag_span(screen->cols, from, to, screen->rows, screen->rows.size());
  if (!span) return refused(conflict("The pane cannot be resized now: " + span.error() + "."));
  auto reports = drag_reports(span->from_col, span->to_col, span->row);
  // The hold grows with the drag: 30 ms for each step between reports, so six reports give 5 * 30
  // = 150 ms.
  if (!try_begin(t->key, now, static_cast<std::int64_t>(reports.size() - 1) * 30))
    return refused(conflict("The pane is still being resized; try again in a moment."));
  const std::string id = term->id;
  auto wrote = run_typing([id, reports] { return write_drag(id, reports); });
  if (!wrote) return refused({500, "The drag stopped: " + wrote.error()});
  if (!*wrote) return refused({502, "The terminal did not take the mouse reports: " + wrote->error()});
  if (!**wrote)
    return refused(conflict("Someone else is typing in this terminal right now, so the divider was not dragged; try again in a moment."));
  o.push_back("changed", true);
  o.push_back("from", from);
  o.push_back("to", to);
  o.push_back("row", span->row);
  o.push_back("fromCol", span->from_col);
  o.push_back("toCol", span->to_col);
  return ok(json::Value(std::move(o)));
}

}  // namespace

std::size_t registry_size() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return r.entries.size();
}

void router(api::Routes& routes) {
  routes.get("/api/tab-ui", &list_tabs);
  routes.get("/api/tab-ui/:tab", &get_tab);
  routes.put("/api/tab-ui/:tab", &put_tab);
  routes.post("/api/tab-ui/:tab/width", &drag_divider);
  routes.post("/api/tab-ui/:tab/open", &open_pane);
}

}  // namespace rez::tab_ui

REZ_QUERY_RECORD(rez::tab_ui::TabProjectQuery);
REZ_QUERY_RECORD(rez::tab_ui::TabStateQuery);
