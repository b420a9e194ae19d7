#include "terminals/terminals/routes.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/queries.hpp"
#include "control/api/helpers.hpp"
#include "control/state/state.hpp"
#include "service/known_values/known_values.hpp"
#include "service/runtime/blocking.hpp"
#include "service/runtime/timer.hpp"
#include "term/grid/grid.hpp"
#include "term/search/search.hpp"
#include "term/snapshot/info_json.hpp"
#include "terminals/terminal_control/actions.hpp"
#include "terminals/terminal_control/input.hpp"
#include "terminals/terminal_control/project_folder.hpp"
#include "terminals/terminal_events/events.hpp"
#include "terminals/terminal_launch/launch.hpp"
#include "terminals/terminal_events/watch.hpp"
#include "terminals/terminals/answers.hpp"
#include "terminals/terminals/file_routes.hpp"
#include "terminals/terminals/look_query.hpp"
#include "terminals/terminals/queries.hpp"
#include "terminals/terminals/wait.hpp"
#include "project/spaces/resolution.hpp"
#include "terminals/shells/lookup.hpp"

namespace rez::terminals {
namespace {

namespace tc = terminal_control;

json::Value opt(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

http::Response refused(const api::Refusal& r) { return api::render(r); }
http::Response json_answer(json::Value v) { return http::Response::json_text(200, json::write(v)); }

constexpr std::string_view kNoScreen = "this terminal keeps no screen (REZ_TERM_GRID is off)";

bool blank(std::string_view t) { return t.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::optional<json::Value> screen_summary(const std::string& pty_id) {
  return pty::with_grid(pty_id, [](grid::TerminalGrid& g) { return snapshot::to_json(g.info()); });
}

// --------------------------------------------------------------- list, spawn

// Most recently active first, then those without output; ties by id.
http::Response list(api::Context& cx) {
  struct Entry {
    std::optional<std::int64_t> active;
    std::string id;
    json::Value rec;
  };
  std::vector<Entry> entries;
  for (const auto& t : pty::list_terminals()) {
    auto rec = terminal_json(t);
    auto& o = rec.as_object();
    const auto lead = lead_of(cx.state().root, t);
    o.push_back("leadOf", lead ? json::Value(*lead) : json::Value(nullptr));
    const auto active = last_active_at(t);
    o.push_back("lastActiveAt", active ? json::Value(*active) : json::Value(nullptr));
    o.push_back("screen", screen_summary(t.id).value_or(json::Value(nullptr)));
    entries.push_back({active, t.id, std::move(rec)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.active.has_value() != b.active.has_value()) return a.active.has_value();
    if (a.active && *a.active != *b.active) return *a.active > *b.active;
    return a.id < b.id;
  });
  json::Array out;
  for (auto& e : entries) out.push_back(std::move(e.rec));
  json::Object o;
  o.push_back("terminals", json::Value(std::move(out)));
  return json_answer(json::Value(std::move(o)));
}

std::string base_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec && !cwd.empty()) return cwd.string();
  if (auto h = env::given("HOME")) return *h;
  return ".";
}

// Closed 3 s after its program ends, unless it was started again meanwhile.
void close_after_exit(const std::string& pty_id, std::uint32_t generation) {
  pty::watch_exit(pty_id, [pty_id, generation](std::int32_t) {
    runtime::after(std::chrono::seconds(3), [pty_id, generation] {
      runtime::spawn_blocking([pty_id, generation] {
        auto now = pty::terminal_info(pty_id);
        if (now && now->exit_code && now->generation == generation) pty::close_terminal(pty_id);
      });
    });
  });
}

// POST /api/terminals naming a profile (or a run script) instead of a
// command: the start request composed through the checked profile launch.
api::Async<http::Response> spawn_profile(api::Context& cx, const tc::Caller& caller, json::Value b) {
  if (!b.find("id")) {
    const std::string uuid = pty::new_terminal_id();
    b.as_object().push_back("id", "term-" + uuid.substr(uuid.size() - 12));
  }
  auto req = json::from_value<terminal_launch::SpawnRequest>(b);
  if (!req) co_return refused(tc::refusal(400, req.error().text()));
  const std::filesystem::path root = cx.state().root;
  auto composed = co_await api::on_pool([root, r = *req] { return terminal_launch::compose({root}, r); });
  if (!composed) co_return refused(tc::refusal(500, "the terminal could not be composed"));
  if (!*composed) co_return refused(tc::refusal(400, composed->error().message));
  terminal_launch::Launch launch = std::move(**composed);
  auto spec = std::move(launch.spec);
  if (caller.seat) {
    spec.opened_by = caller.name;
    spec.env["REZ_AGENT"] = caller.name;
    spec.no_owner_credentials = caller.grant_id.has_value();
  }
  const std::string pty_id = req->id;
  const bool is_run = launch.is_script;
  auto started = co_await api::on_pool([&] { return pty::spawn_terminal(pty_id, std::move(spec), is_run); });
  if (!started) co_return refused(tc::refusal(500, started.error()));
  auto& info = *started;
  if (!info) co_return refused(tc::refusal(400, info.error()));
  tc::log_action("run", *info, caller, "allowed", req->profile);
  if (launch.install)
    pty::watch_exit(pty_id, [log = launch.install_log](std::int32_t code) {
      runtime::spawn_blocking([log, code] { terminal_launch::on_install_end(log, code); });
    });
  else if (is_run)
    close_after_exit(pty_id, info->generation);
  SpawnAnswer answer{true, tc::terminal_json(*info), !is_run, std::nullopt};
  co_return http::Response::json_text(200, json::to_json(answer));
}

api::Async<http::Response> spawn(api::Context& cx) {
  const auto caller = tc::request_caller(cx.call());
  auto body = tc::read_body(cx.request().body);
  if (!body) co_return refused(body.error());
  const json::Value& b = *body;
  if (!b.find("command") && (b.find("profile") || b.find("script"))) {
    auto answered = spawn_profile(cx, caller, *body);
    co_return co_await answered;
  }
  std::vector<std::string> argv;
  bool ok = false;
  if (const auto* cmd = b.find("command"); cmd && cmd->is_array()) {
    ok = true;
    for (const auto& e : cmd->as_array()) {
      if (!e.is_string() || e.as_string().size() > 8192 || e.as_string().find('\0') != std::string::npos) {
        ok = false;
        break;
      }
      argv.push_back(e.as_string());
    }
    ok = ok && !argv.empty() && argv.size() <= 256 && !blank(argv.front());
  }
  if (!ok)
    co_return refused(tc::refusal(400, "command is an argv: 1 to 256 strings (the program first), each at most 8192 bytes"));
  auto project = tc::body_str(b, "projectId");
  if (!project) project = tc::body_str(b, "project");
  std::optional<std::string> label;
  if (auto l = tc::body_str(b, "label")) {
    label = tc::check_label(*l);
    if (!label) co_return refused(tc::refusal(400, std::string(tc::kLabelRule)));
  }
  const auto project_folder = tc::resolve_project_folder(cx.state().root, project);
  std::string cwd = project_folder.value_or(base_folder());
  if (auto given = tc::body_str(b, "cwd")) {
    std::filesystem::path p(*given);
    if (p.is_relative()) p = std::filesystem::path(project_folder.value_or(base_folder())) / p;
    std::error_code ec;
    if (!std::filesystem::is_directory(p, ec)) co_return refused(tc::refusal(400, "cwd '" + *given + "' is not a folder"));
    cwd = p.string();
  }
  const auto* keep = b.find("keepOpen");
  const bool keep_open = keep && keep->is_bool() && keep->as_bool();
  const auto split = tc::body_str(b, "split");
  // Seconds to wait for the program to end: a whole number, at most 600; 0
  // looks only at what has happened already. Anything else: no wait.
  std::optional<std::chrono::seconds> wait;
  if (const auto* w = b.find("wait")) {
    std::uint64_t n = 0;
    if (w->get_u64(n)) wait = std::chrono::seconds(std::min<std::uint64_t>(n, 600));
  }
  const auto dimension = [&](std::string_view key, std::uint16_t fallback, std::uint16_t lo, std::uint16_t hi) {
    std::uint64_t n = 0;
    const auto* m = b.find(key);
    if (!m || !m->get_u64(n)) return fallback;
    return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(n, lo, hi));
  };
  pty::SpawnSpec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.cwd = cwd;
  spec.cols = dimension("cols", 120, 20, 400);
  spec.rows = dimension("rows", 32, 5, 200);
  spec.label = label;
  spec.project_id = project;
  if (project) spec.env["REZ_PROJECT_ID"] = *project;
  if (caller.seat) {
    spec.opened_by = caller.name;
    spec.env["REZ_AGENT"] = caller.name;
    spec.no_owner_credentials = caller.grant_id.has_value();
  }
  const std::string uuid = pty::new_terminal_id();
  const std::string pty_id = "run-" + uuid.substr(uuid.size() - 12);
  auto started = co_await api::on_pool([&] { return pty::spawn_terminal(pty_id, std::move(spec), false); });
  if (!started) co_return refused(tc::refusal(500, started.error()));
  auto& info = *started;
  if (!info) co_return refused(tc::refusal(400, info.error()));
  tc::log_action("run", *info, caller, "allowed", argv.front());
  if (!keep_open) close_after_exit(pty_id, info->generation);
  SpawnAnswer answer{true, tc::terminal_json(*info), keep_open, split};
  if (wait) answer.wait = json::Value(co_await wait_exit(*wait, info->terminal_id));
  co_return http::Response::json_text(200, json::to_json(answer));
}

// --------------------------------------------------------------- one terminal

// The project that narrows a terminal's id; an empty one is none.
std::optional<std::string> query_project(const api::ProjectQuery& q) {
  if (!q.project || q.project->empty()) return std::nullopt;
  return q.project;
}

http::Response detail(api::Context&, const api::ProjectQuery& q, const api::Param<"id">& path_id) {
  auto t = tc::resolve_target(path_id.value, query_project(q));
  if (!t) return refused(t.error());
  TerminalDetail d;
  d.terminal = tc::terminal_json(*t);
  d.screen = screen_summary(t->id).value_or(json::Value(nullptr));
  const auto events = pty::watch_settings(t->id);
  if (const auto watched = terminal_events::watchers_view(events)) d.watchers = json::to_value(*watched);
  d.status = terminal_events::reported_status(events);
  if (pty::terminal_info(t->id)) d.last_output_at = pty::last_activity(t->id);
  return http::Response::json_text(200, json::to_json(d));
}

http::Response send(api::Context& cx, const api::Param<"id">& path_id) {
  const auto caller = tc::request_caller(cx.call());
  auto body = tc::read_body(cx.request().body);
  if (!body) return refused(body.error());
  const auto* text = body->find("text");
  if (!text || !text->is_string()) return refused(tc::refusal(400, "send needs {text}"));
  const std::string& bytes = text->as_string();
  if (bytes.empty() || bytes.size() > 65536) return refused(tc::refusal(400, "text is 1 to 65536 bytes"));
  auto t = tc::resolve_target(path_id.value, tc::body_str(*body, "project"));
  if (!t) return refused(t.error());
  if (auto r = tc::refuse_if_exited(*t)) return refused(*r);
  tc::log_action("send", *t, caller, "allowed", std::nullopt);
  if (auto r = tc::type_as_api(*t, bytes)) return refused(*r);
  json::Object o;
  o.push_back("ok", true);
  o.push_back("terminal", tc::terminal_json(*t));
  o.push_back("bytes", static_cast<std::uint64_t>(bytes.size()));
  return json_answer(json::Value(std::move(o)));
}

http::Response restart(api::Context& cx, const api::Param<"id">& path_id) {
  const auto caller = tc::request_caller(cx.call());
  auto body = tc::read_body(cx.request().body);
  if (!body) return refused(body.error());
  auto t = tc::resolve_target(path_id.value, tc::body_str(*body, "project"));
  if (!t) return refused(t.error());
  if (t->seat) {
    json::Object o;
    o.push_back("error",
                "a seat is restarted by REZ's seat supervisor or rez_agent_start (its credentials are its own), not as "
                "a plain terminal");
    o.push_back("code", "seat");
    return refused(api::Refusal{409, std::move(o)});
  }
  tc::log_action("restart", *t, caller, "allowed", std::nullopt);
  auto again = pty::restart_terminal(t->id);
  if (!again) return refused(tc::refusal(409, again.error()));
  json::Object o;
  o.push_back("ok", true);
  o.push_back("terminal", tc::terminal_json(*again));
  return json_answer(json::Value(std::move(o)));
}

http::Response close(api::Context& cx, const api::ProjectQuery& q, const api::Param<"id">& path_id) {
  const auto caller = tc::request_caller(cx.call());
  auto t = tc::resolve_target(path_id.value, query_project(q));
  if (!t) return refused(t.error());
  tc::log_action("close", *t, caller, "allowed", std::nullopt);
  pty::close_terminal(t->id);
  json::Object o;
  o.push_back("ok", true);
  o.push_back("closed", tc::terminal_json(*t));
  return json_answer(json::Value(std::move(o)));
}

// --------------------------------------------------------------- screen, search

http::Response screen(api::Context&, const ScreenQuery& q, const api::Param<"id">& path_id) {
  const std::uint64_t history = std::min<std::uint64_t>(q.scrollback.value_or(0), 100000);
  const bool unwrap = q.unwrap.value_or(false);
  auto t = tc::resolve_target(path_id.value);
  if (!t) return refused(t.error());
  auto info = pty::terminal_info(t->id);
  if (!info) return refused(tc::refusal(404, "no such terminal: " + t->id));
  const std::string format = q.format.value_or("text");
  if (format != "text" && format != "ansi")
    return refused(tc::refusal(400, "format '" + format + "' is not one of: text, ansi"));
  struct Copy {
    snapshot::GridInfo info;
    std::vector<grid::RowText> history, screen;
    std::optional<std::string> ansi;
  };
  auto copy = pty::with_grid(t->id, [&](grid::TerminalGrid& g) {
    Copy c;
    c.info = g.info();
    if (history > 0) c.history = g.core().primary_history_rows(history);
    c.screen = g.core().screen_rows();
    if (format == "ansi") c.ansi = g.core().render_ansi(history).bytes;
    return c;
  });
  if (!copy) return refused(tc::refusal(409, std::string(kNoScreen)));
  // Known vault values are hidden in every text the screen answer carries.
  const auto redacted = [](std::vector<std::string> rows) {
    if (known_values::holds_known_values())
      for (auto& r : rows) r = known_values::redact_known_values(r);
    return rows;
  };
  const auto hist_lines = redacted(pty::row_lines(copy->history, unwrap));
  const auto lines = redacted(pty::row_lines(copy->screen, unwrap));
  std::vector<std::string> all = hist_lines;
  all.insert(all.end(), lines.begin(), lines.end());
  trim_blank_rows(all);
  std::string text;
  for (std::size_t i = 0; i < all.size(); ++i) text += (i ? "\n" : "") + all[i];
  const auto& gi = copy->info;
  json::Object o;
  o.push_back("id", t->id);
  o.push_back("session", terminal_json(*info));
  o.push_back("cols", static_cast<std::uint64_t>(gi.cols));
  o.push_back("rows", static_cast<std::uint64_t>(gi.rows));
  o.push_back("altScreen", gi.alt_screen);
  o.push_back("cursor", json::to_value(gi.cursor));
  o.push_back("title", opt(gi.title));
  json::Array modes;
  for (const auto& m : gi.modes) modes.push_back(json::Value(m));
  o.push_back("modes", json::Value(std::move(modes)));
  o.push_back("historyLines", gi.history_lines);
  json::Array line_list;
  for (const auto& l : lines) line_list.push_back(json::Value(l));
  o.push_back("lines", json::Value(std::move(line_list)));
  o.push_back("text", text);
  if (history > 0) {
    json::Array sb;
    for (const auto& l : hist_lines) sb.push_back(json::Value(l));
    o.push_back("scrollback", json::Value(std::move(sb)));
  }
  if (copy->ansi) o.push_back("ansi", known_values::redact_known_values(*copy->ansi));
  return json_answer(json::Value(std::move(o)));
}

http::Response search(api::Context&, const ScrollbackSearchQuery& q, const api::Param<"id">& path_id) {
  search::ScrollbackQuery sq;
  sq.q = q.q.value_or("");
  if (q.regex) sq.regex = *q.regex;
  if (q.case_sensitive) sq.case_sensitive = *q.case_sensitive;
  if (q.limit) sq.limit = *q.limit;
  if (q.context) sq.context = *q.context;
  if (q.scrollback) sq.scrollback = *q.scrollback;
  auto t = tc::resolve_target(path_id.value);
  if (!t) return refused(t.error());
  if (!pty::terminal_info(t->id)) return refused(tc::refusal(404, "no such terminal: " + t->id));
  const std::string order = q.order.value_or("newest");
  if (order != "newest" && order != "oldest")
    return refused(tc::refusal(400, "order '" + order + "' is not one of: newest, oldest"));
  sq.order = order == "newest" ? search::Order::Newest : search::Order::Oldest;
  auto found = pty::with_grid(t->id, [&](grid::TerminalGrid& g) { return g.core().search(sq); });
  if (!found) return refused(tc::refusal(409, std::string(kNoScreen)));
  if (!*found) return refused(tc::refusal(400, found->error().message));
  // Known vault values never leave in a hit's text, whether the match lies
  // on them or beside them (the positions stay those of the screen).
  search::ScrollbackResult result = std::move(**found);
  if (known_values::holds_known_values())
    for (auto& hit : result.hits) {
      hit.matched = known_values::redact_known_values(hit.matched);
      hit.line = known_values::redact_known_values(hit.line);
      for (auto& l : hit.before) l = known_values::redact_known_values(l);
      for (auto& l : hit.after) l = known_values::redact_known_values(l);
    }
  json::Object o;
  o.push_back("id", t->id);
  for (auto& m : search::to_json(result)) o.push_back(m.first, std::move(m.second));
  return json_answer(json::Value(std::move(o)));
}

}  // namespace

void trim_blank_rows(std::vector<std::string>& lines) {
  while (!lines.empty() && text::trim(lines.back()).empty()) lines.pop_back();
}

json::Value terminal_json(const pty::TerminalInfo& t) {
  json::Object o;
  o.push_back("id", t.id);
  o.push_back("tabId", opt(t.tab_id));
  o.push_back("projectId", opt(t.project_id));
  o.push_back("worktree", opt(t.worktree));
  o.push_back("cwd", t.cwd);
  o.push_back("command", t.command);
  o.push_back("pid", static_cast<std::uint64_t>(t.pid));
  o.push_back("exitCode", t.exit_code ? json::Value(static_cast<std::int64_t>(*t.exit_code)) : json::Value(nullptr));
  o.push_back("isRun", t.is_run);
  o.push_back("profile", opt(t.profile));
  o.push_back("terminalId", t.terminal_id);
  o.push_back("label", t.label);
  o.push_back("generation", static_cast<std::uint64_t>(t.generation));
  o.push_back("openedBy", opt(t.opened_by));
  if (t.seat) {
    // The seat's own description: a seat keeps no status of its own there.
    json::Object seat;
    seat.push_back("name", t.seat->name);
    seat.push_back("forAgent", opt(t.seat->for_agent));
    seat.push_back("coordinator", opt(t.seat->coordinator));
    seat.push_back("status", json::Value(nullptr));
    seat.push_back("view", opt(t.seat->view));
    seat.push_back("task", t.seat->task ? json::to_value(*t.seat->task) : json::Value(nullptr));
    o.push_back("seat", json::Value(std::move(seat)));
  } else {
    o.push_back("seat", nullptr);
  }
  o.push_back("startedAt", t.started_at);
  return json::Value(std::move(o));
}

namespace {
std::atomic<LeaseHolder> lease_holder_slot{nullptr};
}  // namespace

void set_lease_holder(LeaseHolder holder) { lease_holder_slot.store(holder); }

std::optional<std::string> lead_of(const std::filesystem::path& root, const pty::TerminalInfo& t) {
  const LeaseHolder holds = lease_holder_slot.load();
  if (!holds || !t.project_id) return std::nullopt;
  if (!holds(root, *t.project_id, t)) return std::nullopt;
  return *t.project_id;
}

std::optional<std::int64_t> last_active_at(const pty::TerminalInfo& t) {
  const auto at = pty::last_activity(t.id);
  if (at >= 1) return at;
  return std::nullopt;
}

namespace {

// GET /api/terminal/look: the look a pane opens with, over the project's
// levels (when one is named) and the shells this machine has.
Result<json::Value, api::Failure> look_route(api::Context& cx, const LookQuery& q) {
  auto shells = shells::detected_lookup();
  auto answer = spaces_resolve::look_answer(cx.state().root, q.project, q.space, q.shell, *shells);
  if (!answer) return std::unexpected(api::error_body(answer.error().status, answer.error().message));
  return std::move(*answer);
}

}  // namespace

void router(api::Routes& routes) {
  terminal_events::attach_to_terminals();
  routes.get("/api/terminals/events", &terminal_events_route);
  routes.get("/api/terminals", &list);
  routes.post("/api/terminals", &spawn);
  routes.get("/api/terminals/:id", &detail);
  routes.del("/api/terminals/:id", &close);
  routes.post("/api/terminals/:id/send", &send);
  routes.post("/api/terminals/:id/restart", &restart);
  routes.post("/api/terminals/:id/keys", &keys_route);
  routes.post("/api/terminals/:id/label", &label_route);
  routes.post("/api/terminals/:id/wait", &wait_route);
  routes.get("/api/terminals/:id/screen", &screen);
  routes.get("/api/terminals/:id/search", &search);
  file_link_routes(routes);
  watcher_routes(routes);
  agent_settings_routes(routes);
  routes.get("/api/terminal/look", &look_route);
}

}  // namespace rez::terminals
