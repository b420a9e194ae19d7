/*
 * Validates requests to open a tab and hands them to the window, and keeps the window's own
 * reports of its tabs. open_tab reads the request into a spec, fills in defaults, runs the check
 * for the tab's kind and sends the spec with a fresh request id. Two process-wide states back
 * this: the hooks that other modules install, and the mirror of reports, each with its own lock.
 * record_report fills the mirror, and reported_workspaces copies one project's part out, which
 * run_control uses to find a tab's script.
 */
#include "terminals/tab_bridge/open.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "bridge/browser_api/view.hpp"
#include "control/daemon/desktop.hpp"
#include "files/run_scripts/discover.hpp"
#include "project/services/services.hpp"
#include "terminals/tab_bridge/control.hpp"
#include "terminals/tab_bridge/requests.hpp"
#include "service/bus/events.hpp"
#include "project/project_store/handler_steps.hpp"
#include "repo/repofs/repofs.hpp"
#include "terminals/hook_channel/session_files.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/resume/resume.hpp"
#include "terminals/shells/shells.hpp"
#include "terminals/terminals/reads.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::tab_bridge {

namespace fs = std::filesystem;

namespace {

TabAnswer refuse(std::uint16_t status, std::string sentence) {
  json::Object o;
  o.push_back("error", std::move(sentence));
  return TabAnswer{status, json::Value(std::move(o))};
}

// A key that is missing, null or of another type gives none, while an empty text comes back as an
// empty string, so callers can tell "" from absent.
std::optional<std::string> text_of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}
// Just a JSON true counts: the text "true" or the number 1 reads as false, so a wrongly typed flag
// asks for nothing.
bool flag_of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->is_bool() && v->as_bool();
}

// A terminal tab that resumes (or forks) a session: the profile's agent
// must come back into a conversation by its id, the caller must be allowed
// to ask, and the id must be a session id; a fork needs the session it
// forks.
std::optional<TabAnswer> resume_refusal(const OpenContext& cx, const json::Object& req) {
  const bool fork = flag_of(req, "forkSession");
  const auto session = text_of(req, "resumeSessionId");
  // Without a session there is nothing to resume and the profile is not looked at; a fork is the
  // one case that still fails.
  if (!session) {
    if (fork) return refuse(400, "forkSession requires resumeSessionId");
    return std::nullopt;
  }
  const auto agent = resume::agent_for_profile(text_of(req, "profile").value_or(""));
  if (!agent)
    return refuse(400, "resumeSessionId is only accepted for the profiles of Claude Code, Codex and Antigravity");
  // What the agent supports is judged before what the caller may do, so an unsupported fork gets
  // 400 even from a caller who would otherwise get 403. The shape of the id comes last.
  if (auto no = resume::check_support(*agent, fork)) return refuse(400, *no);
  if (auto no = resume::check_caller(cx.actor, fork, *agent)) return refuse(403, *no);
  if (!uuid::is_uuid_text(*session)) return refuse(400, "resumeSessionId '" + *session + "' is not a valid session id");
  return std::nullopt;
}

// The working folder of (project, worktree), canonical.
Result<fs::path> folder_of(const OpenContext& cx, const std::string& project_id,
                                const std::optional<std::string>& worktree) {
  auto p = api::find_project(cx.root, project_id);
  // The message alone goes on and the project's status is dropped; a caller that must answer with
  // that status looks up the project itself first, as open_tab does.
  if (!p) return std::unexpected(Error{p.error().message});
  // A worktree of blanks counts as none and leads to the project's root.
  if (worktree && !text::trim(*worktree).empty()) return repofs::repository_path(*p, *worktree);
  return repofs::resolve_root(cx.root, *p, nullptr);
}

TabAnswer deliver_to_window(const OpenContext& cx, const std::string& event, json::Value payload,
                  std::optional<std::string> request_id) {
  const bool delivered = daemon::deliver_to_desktop(event, payload);
  // An undelivered event is an error just in a headless service. Otherwise the answer is still 200
  // with delivered false, so a caller must read that field to learn whether the event reached the
  // window.
  if (!delivered && cx.headless) return TabAnswer{409, json::Value(daemon::needs_desktop())};
  json::Object o;
  o.push_back("ok", true);
  o.push_back("delivered", delivered);
  if (request_id) o.push_back("requestId", *request_id);
  return TabAnswer{200, json::Value(std::move(o))};
}

// Must be held for every use of mirror(), which hands out the bare vector.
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

// What the floors above add: the kinds' checks put in place of the
// built-in ones, the run-script resolvers by id prefix, the wrangler
// configuration reader and the artifact id rule.
struct Hooks {
  // Guards checks and seats. The two atomics hold plain pointers and are read without it.
  std::mutex mu;
  std::map<std::string, KindCheck, std::less<>> checks;
  std::atomic<WorkerCheck> worker{nullptr};
  std::atomic<ArtifactIdCheck> artifact_id{nullptr};
  SeatHooks seats;  // under mu
};
Hooks& hooks() {
  static auto* h = new Hooks();
  return *h;
}

// A script id of the working folder, resolved as a launch resolves it (a
// provided one such as a Worker's "cloud-…" ids, else discovery's): its
// label, or the refusal — a discovered script of that id that cannot start
// here 400 with its reason, else 404 with the resolver's sentence.
Result<std::string, TabAnswer> resolve_script(const fs::path& folder, std::string_view id) {
  auto resolved = run_scripts::resolve(folder, id);
  if (resolved) return resolved->label;
  // Discovery runs after a failed resolve, to choose between 400 and 404. A listed script that
  // gives no reason of its own borrows the resolver's message.
  for (const auto& s : run_scripts::discover(folder))
    if (s.id == id) return std::unexpected(refuse(400, s.unavailable ? *s.unavailable : resolved.error().message));
  return std::unexpected(refuse(404, resolved.error().message));
}

// A terminal tab's seat fields: the tab of a seat shows the seat ("seat"
// profile, the agent's name as label when none is given) with the
// coordinator and forAgent its terminal keeps; they are never the
// caller's.
void attach_seat(json::Value& spec, const std::optional<LiveSeat>& seat) {
  json::Object& o = spec.as_object();
  // Both fields go before the early return, so a terminal tab without an agent loses them as well.
  o.erase("coordinator");
  o.erase("forAgent");
  const auto agent = text_of(o, "agent");
  if (!agent) return;
  o.set("profile", json::Value("seat"));
  // Relies on read_open_request keeping an absent field in the spec as null, since the result of
  // find is used directly.
  if (o.find("label")->is_null()) o.set("label", json::Value(*agent));
  // The profile is already "seat" at this point even though no seat is live; the built-in terminal
  // check then answers 404, so no refusal is needed here.
  if (!seat) return;
  const auto info = pty::terminal_info(seat->terminal_id);
  if (!info || !info->seat) return;
  if (const auto& c = info->seat->coordinator) o.set("coordinator", json::Value(*c));
  if (const auto& f = info->seat->for_agent) o.set("forAgent", json::Value(*f));
}

SeatHooks seat_hooks() {
  auto& h = hooks();
  std::lock_guard lk(h.mu);
  // Returns a copy, so the seat functions are called after the lock is released.
  return h.seats;
}

// A path component with nothing that reaches elsewhere: not empty, not "."
// or "..", no separator and no NUL.
bool plain_name(std::string_view s) {
  // The length 3 is needed for the NUL: without it the view would end at that byte and the search
  // would miss it. A name like a..b passes, while .. alone does not.
  return !s.empty() && s != "." && s != ".." && s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<TabAnswer> check_terminal(KindRequest& at) {
  const json::Object& o = at.spec.as_object();
  // The seat branch returns before the profile is resolved, so the "seat" profile set by
  // attach_seat is not looked up among the shells. With no hooks installed the name goes
  // unchecked, but no seat is found either and the answer is 404.
  if (const auto agent = text_of(o, "agent")) {
    const SeatHooks seats = seat_hooks();
    if (auto no = seats.check_name ? seats.check_name(*agent) : std::nullopt) return refuse(400, *no);
    for (std::string_view k : {"prompt", "resumeSessionId", "cwd"})
      if (!o.find(k)->is_null())
        return refuse(400, "a seat's tab shows the seat as it is: prompt, resumeSessionId and cwd do not go with agent");
    const auto seat = seats.find_live ? seats.find_live(*agent) : std::nullopt;
    if (!seat) return refuse(404, "no live seat '" + *agent + "': rez_agents lists the running ones");
    // A seat without a project can be shown from any project; one that works in project a is
    // refused with 409 when asked for from b.
    if (seat->project && *seat->project != at.project_id)
      return refuse(409, "seat '" + *agent + "' works in project '" + *seat->project + "', not '" + at.project_id +
                             "': open it there");
    return std::nullopt;
  }
  // An empty profile is the window's default terminal.
  if (const std::string profile = *text_of(o, "profile"); !profile.empty())
    if (auto known = shells::resolve_profile("profile", profile); !known) return refuse(400, known.error().message);
  // The folder must exist now. With an error code is_directory returns false instead of throwing,
  // so a missing path and an unreadable one get the same 400. The spec keeps cwd as the caller
  // wrote it.
  if (const auto cwd = text_of(o, "cwd")) {
    auto folder = at.folder();
    if (!folder) return refuse(400, folder.error().message);
    auto inside = repofs::confine(*folder, *cwd);
    if (!inside) return refuse(400, inside.error().message);
    std::error_code ec;
    if (!fs::is_directory(*inside, ec)) return refuse(400, "'" + *cwd + "' is not a directory");
  }
  if (const auto prompt = text_of(o, "prompt")) {
    if (!is_claude_profile(*text_of(o, "profile"))) return refuse(400, "prompt is only accepted for Claude profiles");
    // Counted by text::char_count and not by bytes; a prompt of exactly 8000 passes.
    if (text::char_count(*prompt) > 8000) return refuse(400, "prompt must be 8000 characters or fewer");
  }
  return resume_refusal(at.cx, o);
}

// A file tab: a file of the working folder (an absolute path inside it is
// made relative), or, for the person only, a file outside every project,
// shown read only when the viewer shows its kind.
std::optional<TabAnswer> check_file(KindRequest& at) {
  json::Object& o = at.spec.as_object();
  std::string path = *text_of(o, "path");
  bool outside = false;
  // A settings project skips this branch, so an absolute path there goes to check_repo_file as any
  // other path does.
  if (fs::path(path).is_absolute() && !project::is_settings_key(at.project_id)) {
    if (!at.cx.person)
      return refuse(403, "a file named by its absolute path is the person's (X-REZ-Client: ui); name it relative to "
                         "the project");
    auto folder = at.folder();
    if (!folder) return refuse(400, folder.error().message);
    std::error_code ec;
    // canonical follows symlinks and needs the file to exist, so a link in the folder that points
    // elsewhere counts as outside. With the folder /p, the path /p/src/a.cpp becomes src/a.cpp,
    // and the spec is rewritten to match.
    const fs::path canon = fs::canonical(path, ec);
    if (!ec && repofs::is_inside(*folder, canon)) {
      path = fs::relative(canon, *folder).generic_string();
      o.set("path", json::Value(path));
    } else {
      // Outside the project, or not there: as given, and read only.
      o.set("readOnly", json::Value(true));
      outside = true;
    }
  }
  if (const auto mode = text_of(o, "mode"))
    if (auto no = check_file_mode(*mode)) return refuse(400, *no);
  auto folder = at.folder();
  if (!folder) return refuse(400, folder.error().message);
  if (outside) {
    // For an outside file the status of the terminals module is passed on; a file of the working
    // folder fails with 400.
    if (auto shown = terminals::check_outside_file(path); !shown)
      return refuse(shown.error().status, std::move(shown.error().message));
    return std::nullopt;
  }
  if (auto shown = repofs::check_repo_file(*folder, path); !shown) return refuse(400, std::move(shown.error().message));
  return std::nullopt;
}

// Serves the browser and emulator kinds. The url and the service are checked when given, and a tab
// with neither passes.
std::optional<TabAnswer> check_address(KindRequest& at) {
  const json::Object& o = at.spec.as_object();
  if (const auto url = text_of(o, "url")) {
    const UrlCheck u = check_url(*url);
    if (!u.ok) return refuse(400, u.text);
  }
  if (const auto service = text_of(o, "service")) {
    const std::vector<std::string> known = services::catalogue();
    if (std::find(known.begin(), known.end(), *service) == known.end())
      return refuse(400, "service '" + *service + "' is not in the service catalog — known: " +
                             (known.empty() ? std::string("(none)") : text::join(known, ", ")));
  }
  return std::nullopt;
}

std::optional<TabAnswer> check_run(KindRequest& at) {
  auto folder = at.folder();
  // An unresolved folder answers 404 here, where the other built-in checks answer 400.
  if (!folder) return refuse(404, folder.error().message);
  auto found = resolve_script(*folder, *text_of(at.spec.as_object(), "script"));
  if (!found) return std::move(found.error());
  return std::nullopt;
}

std::optional<TabAnswer> check_artifact(KindRequest& at) {
  const std::string id = *text_of(at.spec.as_object(), "artifactId");
  const ArtifactIdCheck rule = hooks().artifact_id.load();
  // An installed rule takes the place of plain_name and does not add to it, so the rule itself
  // must refuse names that may not enter the path built below. The id "report" leads to
  // artifacts/report.html in the project's directory.
  if (rule) {
    if (auto ok = rule(id); !ok) return refuse(400, ok.error().message);
  } else if (!plain_name(id)) {
    return refuse(400, "artifact id '" + id + "' is not a plain name");
  }
  auto dir = project::project_dir(at.cx.root, at.project_id);
  if (!dir) return refuse(400, dir.error().message);
  std::error_code ec;
  if (!fs::is_regular_file(*dir / "artifacts" / (id + ".html"), ec)) return refuse(404, "no such artifact: " + id);
  return std::nullopt;
}

std::optional<TabAnswer> check_worker(KindRequest& at) {
  auto folder = at.folder();
  if (!folder) return refuse(400, folder.error().message);
  const json::Object& o = at.spec.as_object();
  if (auto no = check_worker_folder(*folder, *text_of(o, "path"), *text_of(o, "name"))) return refuse(400, *no);
  return std::nullopt;
}

std::optional<TabAnswer> check_graphify(KindRequest& at) {
  const json::Object& o = at.spec.as_object();
  if (auto ok = project::validate_id(*text_of(o, "application")); !ok)
    return refuse(400, "application: " + ok.error().message);
  if (const auto view = text_of(o, "view"); view && *view != "graph" && *view != "tree" && *view != "callflow")
    return refuse(400, "view '" + *view + "' must be graph, tree or callflow");
  if (const auto scope = text_of(o, "graphifyScope"))
    if (auto bad = paths::is_plain_name(*scope, "graphifyScope")) return refuse(400, *bad);
  return std::nullopt;
}

// The check of a kind: a module's own when one is in place, else the
// built-in one; code-map, workflow and history have none.
KindCheck kind_check(std::string_view kind) {
  {
    // The entry is copied out and the lock released before the check runs. check_terminal takes
    // this same mutex through seat_hooks, so calling it under the lock would deadlock.
    auto& h = hooks();
    std::lock_guard lk(h.mu);
    if (auto it = h.checks.find(kind); it != h.checks.end()) return it->second;
  }
  static const std::map<std::string, KindCheck, std::less<>> built_in = {
      {"terminal", &check_terminal}, {"file", &check_file},         {"browser", &check_address},
      {"run", &check_run},           {"emulator", &check_address},  {"artifact", &check_artifact},
      {"worker", &check_worker},     {"graphify", &check_graphify},
  };
  if (auto it = built_in.find(kind); it != built_in.end()) return it->second;
  // An empty check makes open_tab skip the step, so a kind found in neither map goes on without a
  // test of its own.
  return {};
}

}  // namespace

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
  // The counter keeps ids made in the same millisecond apart, as in req_1700000000000_4 and
  // req_1700000000000_5. It starts at 0 again with each process, where the time part has to tell
  // the ids apart.
  static std::atomic<std::uint64_t> counter{0};
  return "req_" + std::to_string(now_ms()) + "_" + std::to_string(counter.fetch_add(1));
}

// The text of the result is the refusal when ok is false and the parsed address when ok is true,
// so callers must look at ok first.
UrlCheck check_url(std::string_view raw) {
  browser_api::WebUrl u = browser_api::parse_web_url(raw);
  using R = browser_api::WebUrl::Refusal;
  if (u.refusal == R::Scheme)
    return UrlCheck{false, "scheme '" + u.scheme + "' is not allowed — a center browser tab only opens http and https URLs"};
  // Writing the text as JSON quotes it and escapes control characters, so the message stays
  // readable whatever was typed.
  if (u.refusal != R::None)
    return UrlCheck{false, json::write(json::Value(u.trimmed)) + " is not a URL (" + u.reason + ") — try https://" + u.trimmed};
  return UrlCheck{true, std::move(u.url)};
}

std::optional<std::string> check_file_mode(std::string_view mode) {
  if (mode == "preview" || mode == "split" || mode == "source") return std::nullopt;
  return "mode '" + std::string(mode) + "' is not one of preview, split, source";
}

Result<std::string> preview_url(const std::optional<std::string>& project_preview, bool preview) {
  // The saved address is not a silent default: without preview set to true the request fails even
  // when the project has one.
  if (!preview) return fail("url is required (or set preview:true to use this project's preview URL)");
  if (!project_preview) return fail("this project has no preview URL — set one in Project settings or pass url");
  return *project_preview;
}

bool is_claude_profile(std::string_view profile) {
  // Decided by the agent the profile launches and not by the profile's name. A profile without a
  // launch plan counts as not Claude, so a prompt for it is refused.
  const auto plan = shells::launch_for_profile(profile);
  return plan && plan->agent_kind == "claude";
}

std::optional<std::string> check_worker_folder(const fs::path& root, std::string_view folder, std::string_view name) {
  const WorkerCheck check = hooks().worker.load();
  // With no check installed the folder is refused and not waved through, so the callers here
  // answer 400 until set_worker_check has run.
  if (!check) return "a Worker folder cannot be checked in this service";
  return check(root, folder, name);
}

void set_kind_check(std::string kind, KindCheck check) {
  auto& h = hooks();
  std::lock_guard lk(h.mu);
  // Also displaces the built-in check of that kind, since kind_check looks here first. Installing
  // a second one for the same kind keeps the last.
  h.checks.insert_or_assign(std::move(kind), std::move(check));
}
void set_worker_check(WorkerCheck check) { hooks().worker.store(check); }
void set_seat_hooks(SeatHooks seats) {
  auto& h = hooks();
  std::lock_guard lk(h.mu);
  // Replaced as one value under the lock, so a reader does not get one function from the old set
  // and another from the new.
  h.seats = seats;
}
void set_artifact_id_check(ArtifactIdCheck check) { hooks().artifact_id.store(check); }

std::string run_tab_title(const fs::path& folder, std::string_view id) {
  auto found = resolve_script(folder, id);
  // A script that does not resolve and one with an empty label both fall back to the id, so the
  // title is empty just when the id is.
  return found && !found->empty() ? *found : std::string(id);
}

TabAnswer open_tab(const OpenContext& cx, const std::string& project_id, const json::Value& request) {
  auto read = read_open_request(request);
  if (!read) return refuse(400, read.error().message);
  json::Value spec = std::move(*read);
  const std::string kind = *text_of(spec.as_object(), "kind");

  // The project first: its failure is the answer.
  auto project = api::find_project(cx.root, project_id);
  if (!project) return refuse(project.error().status, project.error().message);
  const std::optional<std::string> worktree = text_of(spec.as_object(), "worktree");
  // The folder is resolved on first use and then shared by the steps below. A failure is kept too,
  // so a later call gets the same error without a second lookup.
  std::optional<Result<fs::path>> resolved;
  KindRequest at{cx, project_id, spec, [&]() -> Result<fs::path> {
                   if (!resolved) resolved = folder_of(cx, project_id, worktree);
                   return *resolved;
                 }};

  // Filled in ahead of the kind's check, so the built-in check tests the project's saved address
  // as it would one from the caller. The title and pending are set just where the caller left them
  // null.
  if (kind == "browser" && !text_of(spec.as_object(), "url")) {
    auto url = preview_url(project->meta.preview_url, flag_of(spec.as_object(), "preview"));
    if (!url) return refuse(400, url.error().message);
    spec.as_object().set("url", json::Value(*url));
    if (spec.find("title")->is_null()) spec.as_object().set("title", json::Value("Preview"));
    if (spec.find("pending")->is_null()) spec.as_object().set("pending", json::Value(true));
  }
  if (kind == "terminal") {
    const auto agent = text_of(spec.as_object(), "agent");
    const SeatHooks seats = seat_hooks();
    // Runs for every terminal tab, with a seat or without, because it also drops the two seat
    // fields from the request. It must come before the kind's check, which sees the profile it
    // sets.
    attach_seat(spec, agent && seats.find_live ? seats.find_live(*agent) : std::nullopt);
  }

  // A null group passes and means none was given; a text of blanks is refused.
  if (const json::Value* g = spec.find("group"); g && g->is_string() && text::trim(g->as_string()).empty())
    return refuse(400, "group must not be empty");
  // Separate from the kind's check, so a scoped tab is tested against its Worker folder whatever
  // its kind. std::get throws on another alternative, so a new type of scope needs a case of its
  // own here.
  if (const auto scope = request_scope(spec)) {
    auto folder = at.folder();
    if (!folder) return refuse(400, folder.error().message);
    const FunctionScope& f = std::get<FunctionScope>(*scope);
    if (auto no = check_worker_folder(*folder, f.path, f.name)) return refuse(400, *no);
  }

  if (auto check = kind_check(kind))
    if (auto refused = check(at)) return std::move(*refused);

  if (kind == "run") {
    const std::string script = *text_of(spec.as_object(), "script");
    // The refusal needs autoStart: without it an agent can open the guarded tab and leave the
    // start to the person.
    if (flag_of(spec.as_object(), "autoStart") && !cx.person && is_guarded_script(cx, project_id, worktree, script))
      return refuse(403, "this script is guarded (a production step): only the person starts it, with Run in its tab "
                         "(X-REZ-Client: ui). Open the tab without autoStart and say which one to press");
    if (spec.find("title")->is_null()) {
      auto folder = at.folder();
      // A folder that does not resolve leaves the script id as the title and does not fail the
      // request.
      spec.as_object().set("title", json::Value(folder ? run_tab_title(*folder, script) : script));
    }
  }

  // The same id goes into the payload and into the answer, so the caller and the window hold one
  // key for this request.
  const std::string id = next_request_id();
  json::Object payload;
  payload.push_back("projectId", project_id);
  payload.push_back("worktree", worktree ? json::Value(*worktree) : json::Value(nullptr));
  // The spec is moved away here, so nothing below may read it, nor the kind request built on it.
  payload.push_back("spec", std::move(spec));
  payload.push_back("requestId", id);
  return deliver_to_window(cx, "center-tab://open", json::Value(std::move(payload)), id);
}

TabAnswer close_tab(const OpenContext& cx, const std::string& project_id, const std::string& tab_id) {
  auto project = api::find_project(cx.root, project_id);
  if (!project) return refuse(project.error().status, project.error().message);
  json::Object payload;
  payload.push_back("projectId", project_id);
  payload.push_back("tabId", tab_id);
  // A close carries no request id, so its answer has no requestId. The tab id is not compared with
  // the reports; an unknown one is sent as it is and left to the window.
  return deliver_to_window(cx, "center-tab://close", json::Value(std::move(payload)), std::nullopt);
}

// Tabs are compared by position, so two swapped tabs count as a change. The report time is left
// out, as it differs from one report to the next and would make a repeat look new.
bool workspace_changed(const ReportedWorkspace& a, const ReportedWorkspace& b) {
  // Equal sizes are settled first, which keeps b.tabs[i] in range in the loop.
  if (a.activeId != b.activeId || a.tabs.size() != b.tabs.size()) return true;
  for (std::size_t i = 0; i < a.tabs.size(); ++i)
    if (a.tabs[i].id != b.tabs[i].id || a.tabs[i].title != b.tabs[i].title || a.tabs[i].state != b.tabs[i].state)
      return true;
  return false;
}

TabAnswer record_report(const std::string& project_id, const json::Value& report) {
  auto read = read_report(report);
  if (!read) return refuse(400, read.error().message);
  // The path names the project; a report never files itself elsewhere.
  read->projectId = project_id;
  // Set before to_value makes the stored form, so that form carries the project of the path and
  // the service's own clock.
  read->reportedAt = now_ms();
  const std::string key = read->workspaceKey;
  if (key.empty()) return refuse(400, "workspaceKey must be a non-empty text");
  const json::Value stored = to_value(*read);
  bool changed = true;
  {
    std::lock_guard lk(mirror_lock());
    auto& m = mirror();
    bool found = false;
    for (auto& [k, v] : m)
      if (k.first == project_id && k.second == key) {
        // The stored form is read back to compare it; if that fails, the report counts as changed.
        // Overwriting the value in place keeps the entry's position in the list.
        auto before = read_report(v);
        changed = !before || workspace_changed(*before, *read);
        v = stored;
        found = true;
      }
    if (!found) m.emplace_back(std::pair{project_id, key}, stored);
  }
  // Published after the lock is released, since a listener that calls reported_workspaces on this
  // thread would need the same mutex, which is not recursive. A first report counts as a change; a
  // repeat with the same tabs is stored without an event.
  if (changed) bus::publish_app_event(bus::AppEvent{bus::AppEvent::Kind::TabsChanged, project_id, {}, {}, key});
  json::Object o;
  o.push_back("ok", true);
  return TabAnswer{200, json::Value(std::move(o))};
}

json::Value reported_workspaces(const std::string& project_id) {
  json::Array out;
  {
    std::lock_guard lk(mirror_lock());
    // Values are copied under the lock, so the answer stays valid when a newer report replaces
    // them. A project without reports gets an empty array and not a missing key, which run_control
    // relies on when it reads the list.
    for (const auto& [k, v] : mirror())
      if (k.first == project_id) out.push_back(v);
  }
  json::Object o;
  o.push_back("workspaces", std::move(out));
  return json::Value(std::move(o));
}

}  // namespace rez::tab_bridge
