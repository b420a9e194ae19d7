#include "terminals/tab_bridge/open.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/json/write.hpp"
#include "files/run_scripts/discover.hpp"
#include "base/text/text.hpp"
#include "control/daemon/desktop.hpp"
#include "service/bus/events.hpp"
#include "project/project_store/handler_steps.hpp"
#include "repo/repofs/repofs.hpp"
#include "terminals/shells/shells.hpp"
#include "terminals/tab_bridge/control.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::tab_bridge {

namespace fs = std::filesystem;

namespace {

TabAnswer refuse(std::uint16_t status, std::string sentence) {
  json::Object o;
  o.push_back("error", std::move(sentence));
  return TabAnswer{status, json::Value(std::move(o))};
}

std::optional<std::string> text_of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}
bool flag_of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->is_bool() && v->as_bool();
}

// The fields of each kind, in the order the event carries them after
// `kind`; an absent one is written as null.
struct KindFields {
  std::string_view kind;
  std::vector<std::string_view> fields;
  bool built;
};
const std::vector<KindFields>& kinds() {
  static const std::vector<KindFields> k = {
      {"terminal",
       {"profile", "worktree", "label", "focus", "prompt", "group", "resumeSessionId", "forkSession", "cwd", "scope",
        "agent", "coordinator"},
       true},
      {"file", {"path", "readOnly", "worktree", "focus", "group", "scope"}, true},
      {"browser", {"url", "worktree", "focus", "group", "pending", "title", "preview", "service", "scope"}, true},
      {"run", {"script", "title", "autoStart", "worktree", "focus", "group", "preview", "scope"}, true},
      {"emulator", {"title", "device", "url", "worktree", "focus", "group", "scope"}, true},
      {"artifact", {}, false},
      {"code-map", {"title", "worktree", "focus", "group", "scope"}, true},
      {"worker", {}, false},
      {"workflow", {"workflowId", "title", "worktree", "focus", "group", "scope"}, true},
      {"history", {"initialRef", "title", "worktree", "focus", "group", "scope"}, true},
      {"graphify", {}, false},
  };
  return k;
}

// 1 to 64 bytes, each an ASCII letter, a digit, '-' or '_': the ids the
// agent programs give their sessions.
bool resumable_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

// A terminal tab that resumes a session: only the agent programs that keep
// sessions by id take one, and a fork needs the session it forks.
std::optional<std::string> terminal_refusal(const json::Object& req) {
  const auto session = text_of(req, "resumeSessionId");
  if (!session) {
    if (flag_of(req, "forkSession")) return "forkSession requires resumeSessionId";
    return std::nullopt;
  }
  if (!resumable_id(*session)) return "resumeSessionId '" + *session + "' is not a valid session id";
  const auto profile = text_of(req, "profile");
  const auto plan = profile ? shells::launch_for_profile(*profile) : std::nullopt;
  const bool takes = plan && ((plan->agent_kind == "claude" || plan->agent_kind == "codex") ||
                              (plan->program && fs::path(*plan->program).filename() == "agy"));
  if (!takes) return std::string("resumeSessionId is only accepted for the profiles of Claude Code, Codex and Antigravity");
  return std::nullopt;
}

// The working folder of (project, worktree), canonical.
Result<fs::path> folder_of(const OpenContext& cx, const std::string& project_id,
                                const std::optional<std::string>& worktree) {
  auto p = api::find_project(cx.root, project_id);
  if (!p) return std::unexpected(Error{p.error().message});
  if (worktree && !text::trim(*worktree).empty()) return repofs::repository_path(*p, *worktree);
  return repofs::resolve_root(cx.root, *p, nullptr);
}

std::atomic<WorkerCheck> g_worker_check{nullptr};

// A run tab's script: it must resolve in the working folder of (project,
// worktree) — a discovered script that cannot start here is 400 with its
// reason, an unknown one 404 — and only the person starts a guarded one at
// once. Gives the title the tab gets when the request names none: the
// script's label.
Result<std::string, TabAnswer> run_refusal(const OpenContext& cx, const std::string& project_id,
                                           const std::optional<std::string>& worktree, const json::Object& req) {
  const auto script = text_of(req, "script");
  if (!script) return std::unexpected(refuse(400, "missing field `script`"));
  auto folder = folder_of(cx, project_id, worktree);
  if (!folder) return std::unexpected(refuse(404, folder.error().message));
  auto resolved = run_scripts::resolve(*folder, *script);
  if (!resolved) {
    const auto listed = run_scripts::discover(*folder);
    const bool blocked =
        std::any_of(listed.begin(), listed.end(), [&](const run_scripts::RunScript& s) { return s.id == *script; });
    return std::unexpected(refuse(blocked ? 400 : 404, resolved.error().message));
  }
  if (flag_of(req, "autoStart") && !cx.person &&
      (resolved->guarded || is_guarded_script(cx, project_id, worktree, *script)))
    return std::unexpected(refuse(403, std::string(kGuardedScript)));
  return resolved->label.empty() ? *script : resolved->label;
}

TabAnswer deliver_to_window(const OpenContext& cx, const std::string& event, json::Value payload,
                  std::optional<std::string> request_id) {
  const bool delivered = daemon::deliver_to_desktop(event, payload);
  if (!delivered && cx.headless) return TabAnswer{409, json::Value(daemon::needs_desktop())};
  json::Object o;
  o.push_back("ok", true);
  o.push_back("delivered", delivered);
  if (request_id) o.push_back("requestId", *request_id);
  return TabAnswer{200, json::Value(std::move(o))};
}

std::mutex& mirror_lock() {
  static auto* m = new std::mutex();
  return *m;
}
// (project, workspaceKey) → the report, in first-report order.
std::vector<std::pair<std::pair<std::string, std::string>, json::Value>>& mirror() {
  static auto* v = new std::vector<std::pair<std::pair<std::string, std::string>, json::Value>>();
  return *v;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void set_worker_check(WorkerCheck check) { g_worker_check.store(check, std::memory_order_release); }

TabAnswer deliver_event(const OpenContext& cx, const std::string& event, json::Value payload,
                        std::optional<std::string> request_id) {
  return deliver_to_window(cx, event, std::move(payload), std::move(request_id));
}
Result<fs::path> working_folder(const OpenContext& cx, const std::string& project_id,
                                const std::optional<std::string>& worktree) {
  return folder_of(cx, project_id, worktree);
}
TabAnswer refusal(std::uint16_t status, std::string sentence) { return refuse(status, std::move(sentence)); }

std::string next_request_id() {
  static std::atomic<std::uint64_t> counter{0};
  return "req_" + std::to_string(now_ms()) + "_" + std::to_string(counter.fetch_add(1));
}

UrlCheck check_url(std::string_view raw) {
  const std::string t(text::trim(raw));
  const auto colon = t.find(':');
  auto not_url = [&](std::string_view why) {
    return UrlCheck{false, json::write(json::Value(t)) + " is not a URL (" + std::string(why) + ") — try https://" + t};
  };
  if (colon == std::string::npos || colon == 0) return not_url("relative URL without a base");
  std::string scheme = t.substr(0, colon);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return not_url("relative URL without a base");
    if (c >= 'A' && c <= 'Z') scheme[i] = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme != "http" && scheme != "https")
    return UrlCheck{false, "scheme '" + scheme + "' is not allowed — a center browser tab only opens http and https URLs"};
  std::string_view rest = std::string_view(t).substr(colon + 1);
  while (rest.starts_with('/') || rest.starts_with('\\')) rest.remove_prefix(1);
  const auto end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.empty() || host.starts_with(':')) return not_url("empty host");
  for (unsigned char c : t)
    if (c <= 0x20 && c != ' ') return not_url("invalid character");
  return UrlCheck{true, t};
}

TabAnswer open_tab(const OpenContext& cx, const std::string& project_id, const json::Value& request) {
  if (!request.is_object()) return refuse(400, "the body is not a JSON object");
  json::Object req = request.as_object();
  const auto kind = text_of(req, "kind");
  if (!kind) return refuse(400, "missing field `kind`");
  const KindFields* spec = nullptr;
  for (const auto& k : kinds())
    if (k.kind == *kind) spec = &k;
  if (!spec) {
    std::string known;
    for (const auto& k : kinds()) known += (known.empty() ? "`" : ", `") + std::string(k.kind) + "`";
    return refuse(400, "unknown variant `" + *kind + "`, expected one of " + known);
  }
  if (!spec->built) return refuse(501, "opening a " + *kind + " tab from the service is not built yet");

  // The project first: its failure is the answer.
  auto project = api::find_project(cx.root, project_id);
  if (!project) return refuse(project.error().status, project.error().message);
  const std::optional<std::string> worktree = text_of(req, "worktree");

  if (*kind == "browser" && !text_of(req, "url")) {
    if (!flag_of(req, "preview")) return refuse(400, "url is required (or set preview:true to use this project's preview URL)");
    const auto& url = project->meta.preview_url;
    if (!url || text::trim(*url).empty())
      return refuse(400, "this project has no preview URL — set one in Project settings or pass url");
    req.set("url", json::Value(*url));
    if (!req.find("title") || req.find("title")->is_null()) req.set("title", json::Value("Preview"));
    if (!req.find("pending") || req.find("pending")->is_null()) req.set("pending", json::Value(true));
  }

  if (*kind == "file") {
    const auto path = text_of(req, "path");
    if (!path) return refuse(400, "missing field `path`");
    if (const auto mode = text_of(req, "mode"); mode && *mode != "preview" && *mode != "split" && *mode != "source")
      return refuse(400, "mode '" + *mode + "' is not one of preview, split, source");
    auto folder = folder_of(cx, project_id, worktree);
    if (!folder) return refuse(400, folder.error().message);
    if (fs::path(*path).is_absolute() && !project::is_settings_key(project_id)) {
      if (!cx.person)
        return refuse(403, "a file named by its absolute path is the person's (X-REZ-Client: ui); name it relative to "
                           "the project");
      std::error_code ec;
      const fs::path canon = fs::canonical(*path, ec);
      if (!ec && repofs::is_inside(*folder, canon)) {
        req.set("path", json::Value(fs::relative(canon, *folder).generic_string()));
      } else {
        // Outside the project: shown read-only, and only a regular file.
        if (ec || !fs::is_regular_file(canon)) return refuse(404, "no such file: " + *path);
        req.set("readOnly", json::Value(true));
      }
    } else {
      auto inside = repofs::confine(*folder, *path);
      if (!inside) return refuse(400, inside.error().message);
      if (!fs::is_regular_file(*inside)) return refuse(404, "no such file: " + *path);
    }
  }

  if (*kind == "terminal")
    if (auto no = terminal_refusal(req)) return refuse(400, *no);

  if (const json::Value* g = req.find("group"); g && !g->is_null()) {
    if (!g->is_string() || text::trim(g->as_string()).empty()) return refuse(400, "group must not be empty");
  }
  if (const json::Value* s = req.find("scope"); s && !s->is_null()) {
    const auto check = g_worker_check.load(std::memory_order_acquire);
    if (!check) return refuse(501, "a tab's Worker scope is not built yet");
    const json::Object* o = s->get_object();
    const auto skind = o ? text_of(*o, "kind") : std::nullopt;
    const auto spath = o ? text_of(*o, "path") : std::nullopt;
    const auto sname = o ? text_of(*o, "name") : std::nullopt;
    if (skind != "function" || !spath || !sname)
      return refuse(400, "scope must be {\"kind\": \"function\", \"path\": \"…\", \"name\": \"…\"}");
    auto folder = folder_of(cx, project_id, worktree);
    if (!folder) return refuse(400, folder.error().message);
    if (auto no = check(*folder, *spath, *sname)) return refuse(400, *no);
  }

  if (*kind == "run") {
    auto checked = run_refusal(cx, project_id, worktree, req);
    if (!checked) return std::move(checked.error());
    if (!req.find("title") || req.find("title")->is_null()) req.set("title", json::Value(std::move(*checked)));
  }

  if (*kind == "browser" || *kind == "emulator") {
    if (const auto url = text_of(req, "url")) {
      const UrlCheck u = check_url(*url);
      if (!u.ok) return refuse(400, u.text);
    }
    if (text_of(req, "service")) return refuse(501, "a tab's local service is not built yet");
  }

  // The completed request, fields in their order, absent ones null; the
  // file's line and mode only when set.
  json::Object out;
  out.push_back("kind", *kind);
  for (std::string_view f : spec->fields) {
    const json::Value* v = req.find(f);
    out.push_back(std::string(f), v ? *v : json::Value(nullptr));
  }
  if (*kind == "file") {
    if (const json::Value* l = req.find("line"); l && l->is_integer()) out.push_back("line", *l);
    if (const json::Value* m = req.find("mode"); m && m->is_string()) out.push_back("mode", *m);
  }
  const std::string id = next_request_id();
  json::Object payload;
  payload.push_back("projectId", project_id);
  payload.push_back("worktree", worktree ? json::Value(*worktree) : json::Value(nullptr));
  payload.push_back("spec", json::Value(std::move(out)));
  payload.push_back("requestId", id);
  return deliver_to_window(cx, "center-tab://open", json::Value(std::move(payload)), id);
}

TabAnswer close_tab(const OpenContext& cx, const std::string& project_id, const std::string& tab_id) {
  auto project = api::find_project(cx.root, project_id);
  if (!project) return refuse(project.error().status, project.error().message);
  json::Object payload;
  payload.push_back("projectId", project_id);
  payload.push_back("tabId", tab_id);
  return deliver_to_window(cx, "center-tab://close", json::Value(std::move(payload)), std::nullopt);
}

TabAnswer record_report(const std::string& project_id, const json::Value& report) {
  if (!report.is_object()) return refuse(400, "the body is not a JSON object");
  const auto key = text_of(report.as_object(), "workspaceKey");
  if (!key || key->empty()) return refuse(400, "workspaceKey must be a non-empty text");
  const json::Value* tabs = report.find("tabs");
  if (!tabs || !tabs->is_array()) return refuse(400, "tabs must be a list of the tabs the window shows");
  json::Object stored = report.as_object();
  // The path names the project; a report never files itself elsewhere.
  stored.set("projectId", json::Value(project_id));
  stored.set("reportedAt", json::Value(now_ms()));
  // The tabs changed when the active tab or the list differs from the last
  // report of that workspace (a first report changes them too).
  auto same = [](const json::Value& a, const json::Value& b, std::string_view k) {
    const json::Value* x = a.find(k);
    const json::Value* y = b.find(k);
    return (!x && !y) || (x && y && *x == *y);
  };
  bool changed = true;
  {
    std::lock_guard lk(mirror_lock());
    auto& m = mirror();
    bool found = false;
    for (auto& [k, v] : m)
      if (k.first == project_id && k.second == *key) {
        const json::Value now(stored);
        changed = !same(v, now, "activeId") || !same(v, now, "tabs");
        v = now;
        found = true;
      }
    if (!found) m.emplace_back(std::pair{project_id, *key}, json::Value(stored));
  }
  if (changed) bus::publish_app_event(bus::AppEvent{bus::AppEvent::Kind::TabsChanged, project_id, {}, {}});
  json::Object o;
  o.push_back("ok", true);
  return TabAnswer{200, json::Value(std::move(o))};
}

json::Value reported_workspaces(const std::string& project_id) {
  json::Array out;
  {
    std::lock_guard lk(mirror_lock());
    for (const auto& [k, v] : mirror())
      if (k.first == project_id) out.push_back(v);
  }
  json::Object o;
  o.push_back("workspaces", std::move(out));
  return json::Value(std::move(o));
}

}  // namespace rez::tab_bridge
