/*
 * Starts an agent in a terminal of its own and answers the request with what became of it.
 * start_agent records who is asking, start_seat settles the project, the linked task and the
 * worktree, and launch_seat composes the environment, files, grant and arguments before spawn_seat
 * opens the terminal. Blocking work runs in pool jobs that the coroutines await; the launch job
 * hands everything back in one Launched value. When the spawn itself fails, the seat's vault token
 * and grant are revoked. After a spawn the code waits for the seat to settle, and types the task
 * only into one that is idle or done.
 */
#include "agents/seats/start.hpp"

#include "agents/agent_worktree/agent_worktree.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/resolve/repo_report.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

#include "agents/agent_grants/store.hpp"
#include "agents/agent_mail/sender.hpp"
#include "agents/agent_tokens/agent_tokens.hpp"
#include "agents/hooks/install.hpp"
#include "agents/loadouts/apply.hpp"
#include "agents/loadouts/reply.hpp"
#include "agents/materialize/run.hpp"
#include "agents/session_start/session_start.hpp"
#include "agents/start_dialog/start_dialog.hpp"
#include "agents/agent_mail/store.hpp"
#include "agents/agent_mail/where.hpp"
#include "agents/seat_grants/caller.hpp"
#include "agents/seat_grants/seat_grants.hpp"
#include "agents/seats/end.hpp"
#include "agents/seats/launcher.hpp"
#include "agents/seats/typing.hpp"
#include "base/json/record.hpp"
#include "base/fault/fault.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/api/adapter.hpp"
#include "control/doc_format/resolve.hpp"
#include "control/api/helpers.hpp"
#include "control/grants/grants.hpp"
#include "control/router/router.hpp"
#include "control/machine_token/machine_token.hpp"
#include "control/state/state.hpp"
#include "files/terminal_profiles/terminal_profiles.hpp"
#include "project/config/store.hpp"
#include "service/daemon/desktop.hpp"
#include "service/logs/logs.hpp"
#include "service/paths/spawn.hpp"
#include "terminals/agent_cli/agent_cli.hpp"
#include "terminals/agent_launch/agent_launch.hpp"

namespace rez::seats {

using namespace std::chrono_literals;

// ---- the prepared start ----------------------------------------------------

namespace {

// Folds absent, empty and blank text into nullopt, so callers test one condition: " worker " gives
// "worker", and a string of spaces counts as not given.
std::optional<std::string> trimmed_start(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = std::string(text::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

// Accepts one optional leading plus and then one to five digits; everything else falls back to
// 7421. So "+8080" gives 8080, "70000" passes the digit check but exceeds 65535 and gives 7421,
// and "0" comes back as 0, which agent_environment takes as not bound yet.
std::uint16_t api_port() {
  const auto v = launch::inherited("REZ_API_PORT");
  std::string_view t = v ? std::string_view(*v) : std::string_view();
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // Digits only, and at most 99999: this is what keeps stoul below from throwing and the cast to
  // unsigned from losing bits.
  if (t.empty() || t.size() > 5 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 7421;
  const unsigned n = static_cast<unsigned>(std::stoul(std::string(t)));
  return n > 65535 ? 7421 : static_cast<std::uint16_t>(n);
}

}  // namespace

std::string prepend_to_path(const std::string& folder, const std::string& path_value) {
  return agent_cli::path_with_dir(folder, path_value);
}

// An optional that is not set leaves its variable out of the map altogether, so a program can tell
// "no project" from a project with an empty name.
std::map<std::string, std::string> agent_environment(const std::optional<std::string>& project,
                                                     const std::optional<std::string>& agent,
                                                     const std::optional<std::string>& view) {
  std::map<std::string, std::string> env;
  // The port is the one the service bound; a service still asked for port
  // 0 has not bound yet and the terminal layer fills REZ_API itself.
  if (const auto port = api_port(); port != 0) env["REZ_API"] = "http://127.0.0.1:" + std::to_string(port) + "/api";
  env["REZ_API_TOKEN"] = machine_token::terminal_credential();
  if (project) env["REZ_PROJECT"] = *project;
  if (agent) env["REZ_AGENT"] = *agent;
  if (view) env["REZ_VIEW"] = *view;
  return env;
}

// The parameters are taken by value because the coroutine can be suspended after the caller's own
// strings are gone. A pool job that fails gives an empty map, not an error.
api::Async<std::map<std::string, std::string>> agent_env_job(std::optional<std::string> project,
                                                             std::optional<std::string> agent,
                                                             std::optional<std::string> view) {
  auto job = [project = std::move(project), agent = std::move(agent), view = std::move(view)] {
    return agent_environment(project, agent, view);
  };
  auto composing = api::on_pool(std::move(job));
  auto env = co_await composing;
  co_return env ? std::move(*env) : std::map<std::string, std::string>{};
}

// Opens the terminal for one composed request and registers the seat. The lock for the name is
// held from the live check to the return, so of two starts of one name the second finds the first
// already registered and gets the "already running" sentence. launch_seat recognises that sentence
// by its words.
Result<SeatEntry, std::string> spawn_seat(SeatSpawnRequest req) {
  if (auto bad = check_agent_name(req.name)) return std::unexpected(*bad);
  std::lock_guard one_start(name_lock(req.name));
  if (find_live(req.name))
    return std::unexpected("agent '" + req.name + "' is already running — stop it first (or pick another name)");
  // The terminal's id follows from the name alone: agent "worker" runs in terminal "seat-worker",
  // which is also the label and the id its exit is watched under.
  const std::string id = "seat-" + req.name;
  auto env = req.env;
  // Only an absolute program path has a folder to add: /opt/tools/claude puts /opt/tools in front
  // of PATH, the request's own if it has one, else a fresh one. A bare name leaves PATH alone. The
  // find comes first so that front() is not called on an empty string.
  if (req.program.find('/') != std::string::npos && req.program.front() == '/') {
    const auto folder = std::filesystem::path(req.program).parent_path().string();
    if (!folder.empty()) {
      auto it = env.find("PATH");
      const std::string base = it != env.end() ? it->second : agent_cli::fresh_path();
      env["PATH"] = prepend_to_path(folder, base);
    }
  }
  if (req.go_ahead)
    return std::unexpected("the seat '" + req.name + "' cannot wait for a go-ahead: waiting for a go-ahead is not built yet");
  pty::SpawnSpec spec;
  spec.program = req.program;
  spec.args = req.args;
  spec.cwd = req.cwd;
  spec.env = std::move(env);
  spec.cols = 120;
  spec.rows = 36;
  spec.restored = req.restored;
  // Goes into spec.env, since the local env was moved from a few lines above.
  if (req.restored) spec.env["REZ_RESTORED"] = "1";
  spec.project_id = req.project;
  spec.worktree = req.worktree;
  spec.profile = req.profile;
  spec.agent = pty::AgentRef{req.agent, req.session_id};
  spec.label = id;
  // The agent's name is the one member set here; the caller's seat_meta adds the rest, and a
  // seat_meta that is not an object is ignored.
  json::Object meta;
  meta.push_back("agent", req.name);
  if (req.seat_meta && req.seat_meta->is_object())
    for (const auto& [k, v] : req.seat_meta->as_object()) meta.set(k, v);
  spec.seat = json::Value(std::move(meta));
  auto started = pty::spawn_terminal(id, std::move(spec), false);
  if (!started) return std::unexpected(started.error());
  SeatEntry e{req.name, id, req.agent, req.cwd, req.project, req.view, req.session_id};
  // The entry is registered before its exit is watched, so a program that ends at once is already
  // known when the watch sees it go.
  register_seat(e);
  watch_seat_exit(req.name, id);
  return e;
}


// Appends to args in place and does nothing for a kind other than claude. The list ends in
// --resume and the id for an earlier conversation, or in --session-id and the id for a new one.
void claude_launch_args(const std::string& kind, std::vector<std::string>& args, const ClaudeSessionFiles& files) {
  if (kind != "claude") return;
  args.push_back("--append-system-prompt-file");
  args.push_back(text::lossy_utf8(files.system_prompt_file.string()));
  args.push_back("--mcp-config");
  args.push_back(text::lossy_utf8(files.mcp_config_file.string()));
  args.push_back("--strict-mcp-config");
  args.push_back(files.resume ? "--resume" : "--session-id");
  args.push_back(files.session_id);
}

// Settles which conversation the seat runs and appends the matching flags to args. A claude seat
// ends up with an id in any case, the resumed one or a fresh one from new_id. Another kind gets an
// id only when session_args has arguments for resuming it, and its result carries a warning that
// the composed files were not passed on.
Result<SeatSession, std::string> seat_session(const std::string& kind, std::vector<std::string>& args,
                                              const std::filesystem::path& instructions_file,
                                              const std::filesystem::path& mcp_config,
                                              const std::optional<ResumeSession>& resume,
                                              const std::function<std::string()>& new_id) {
  // A resume request without an id is treated like no resume at all.
  const std::optional<std::string> id = resume ? resume->id : std::nullopt;
  // Checked before the id becomes a command-line argument; on a refusal args is still as the
  // caller passed it.
  if (id && !agent_cli::plain_session_id(*id)) return std::unexpected("'" + *id + "' is not a session id a seat can resume");
  const auto resuming = id ? agent_cli::session_args(kind, *id) : std::nullopt;
  SeatSession out;
  if (kind == "claude") {
    out.id = id ? *id : new_id();
    out.resumed = id.has_value();
    claude_launch_args(kind, args, {instructions_file, mcp_config, *out.id, out.resumed});
    return out;
  }
  if (resuming) {
    args.insert(args.end(), resuming->begin(), resuming->end());
    out.id = id;
    out.resumed = true;
  }
  out.warning = "the '" + kind + "' agent kind takes no claude flags — the composed instructions at " +
                text::lossy_utf8(instructions_file.string()) +
                " and the strict MCP config were written but NOT passed to this session; it will only see what it "
                "discovers in its working directory itself";
  return out;
}

// ---- POST /api/agents --------------------------------------------------------

const json::Record<StartAgentBody>& StartAgentBody::json_record() {
  using B = StartAgentBody;
  // Built on the first call and shared after that. Members of the body that are not listed, such
  // as view, resume_session and task_link, are not read from the request's JSON and have to be set
  // by code.
  static const auto r = json::record<B>(
      "StartAgentBody", json::field("name", &B::name), json::field("profile", &B::profile),
      json::field("projectId", &B::project_id), json::field("role", &B::role), json::field("task", &B::task),
      json::field("instructions", &B::instructions), json::field("place", &B::place),
      json::field("targetPaneId", &B::target_pane_id), json::field("timeoutMs", &B::timeout_ms),
      json::field("isolate", &B::isolate), json::field("worktree", &B::worktree), json::field("base", &B::base),
      json::field("asAgent", &B::as_agent), json::field("grantToolsets", &B::grant_toolsets),
      json::field("tier", &B::tier), json::field("loadout", &B::loadout), json::field("taskId", &B::task_id),
      json::field("taskProject", &B::task_project));
  return r;
}

// A request whose headers name no sender counts as coming from the lead.
std::string caller_name(const api::Context& cx) {
  return agent_mail::resolve_sender(cx.request().headers, std::nullopt).value_or(std::string(agent_mail::kLead));
}

namespace {

http::Response fail_start(std::uint16_t status, std::string sentence) {
  return api::error_response(api::ApiError{status, std::move(sentence)});
}
http::Response fail_start(api::ApiError e) { return api::error_response(e); }

// Answers 501 for a member the record reads but the start cannot compose, so the caller hears of
// it instead of having it silently dropped.
http::Response later(std::string_view member) {
  return api::render(api::error_new(501, "not_implemented",
                                    "POST /api/agents: `" + std::string(member) + "` is not built yet"));
}

// The error_code overload does not throw: a path that is missing or cannot be examined simply
// counts as no directory.
bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}


// Keeps the last n lines and trims the result: the lines a, b, c with n = 2 give b and c. A
// newline at the very end adds no empty line, because the view is empty once it is removed and the
// loop stops. The views point into text, which outlives them.
std::string last_lines(const std::string& text, std::size_t n) {
  std::vector<std::string_view> lines;
  std::string_view t = text;
  while (!t.empty()) {
    const auto nl = t.find('\n');
    lines.push_back(t.substr(0, nl));
    if (nl == std::string_view::npos) break;
    t.remove_prefix(nl + 1);
  }
  // Guards the unsigned subtraction: 3 lines with n = 15 would wrap around to a huge index, so the
  // start is 0 instead.
  const std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) out += std::string(i > from ? "\n" : "") + std::string(lines[i]);
  return std::string(text::trim(out));
}


}  // namespace

Result<std::string, http::Response> project_workdir(api::Context& cx, const std::string& project) {
  return project_workdir_in(cx.state(), project);
}

// The folder is the project's "repo" when that is a non-empty string, else the project's own
// directory. Whichever was picked must exist: a repo path that is gone is answered with 404 and
// does not fall back to the other. It takes the state and not a request context, so the launch job
// can call it on the pool.
Result<std::string, http::Response> project_workdir_in(const state::ControlPlaneState& st, const std::string& project) {
  auto p = api::Project::resolve_in(st, project);
  if (!p) return std::unexpected(api::render(p.error()));
  std::filesystem::path dir = p->dir;
  if (const auto* repo = p->meta.is_object() ? p->meta.find("repo") : nullptr; repo && repo->is_string() &&
                                                                                 !repo->as_string().empty())
    dir = repo->as_string();
  if (!is_dir(dir))
    return std::unexpected(fail_start(404, "project '" + project +
                                         "' has no directory on disk yet and no repository path, so there is "
                                         "nowhere for an agent to work. Set one: POST /api/projects/" +
                                         project +
                                         "/meta {\"repo\":\"/absolute/path/to/a/git/work/tree\"}, or the Git tab in "
                                         "the window."));
  return dir.string();
}

namespace {

// The person at the window: the machine token, speaking as the window.
bool person_start(const api::Context& cx) {
  // Both conditions have to hold. A person's credential used by a client other than "ui" is
  // treated like any other starter, and its profile can be lowered.
  const auto& a = cx.call().actor;
  return a.credential == actor::Credential::Person && a.client == "ui";
}

}  // namespace

// Copies what the request tells about its caller into a SeatStarter, because start_seat and
// launch_seat get no request context to ask later.
api::Async<http::Response> start_agent(api::Context& cx, const StartAgentBody& body) {
  SeatStarter who{cx.shared_state(), caller_name(cx), std::nullopt, cx.request().client_gone};
  who.profile_as_asked = person_start(cx);
  // Only a caller whose seat is a gate::Agent brings a grant id. For the others it stays unset
  // here, and the body's asAgent may then name the grant to narrow from.
  if (const auto& seat_of = cx.call().seat)
    if (const auto* agent = std::get_if<gate::Agent>(&*seat_of)) who.grant_id = agent->grant_id;
  who.client = cx.call().actor.client;
  who.by_terminal = cx.call().actor.credential == actor::Credential::Terminal;
  // Named, not a temporary of the co_await.
  auto starting = start_seat(std::move(who), body);
  co_return co_await starting;
}

namespace {

// The profile a start that is not the person's runs: lowered to the level
// the person configured for its agent. Agent settings never stored leave
// the level unset, which is the lowest (ask).
std::string held_profile(const std::string& profile, const config::Workspace& w) {
  const auto& agents = w.terminal.agents;
  // "Stored" means different from a default-constructed AgentsConfig; in the other case the empty
  // level is passed on.
  const bool stored = !(agents == config::AgentsConfig{});
  const std::string_view level = stored ? std::string_view(agents.permission) : std::string_view();
  return agent_launch::configured_level(profile, {.permission = level, .per_agent = &agents.per_agent});
}

// A profile that asks before every action needs no workspace to hold it.
bool above_lowest_level(const std::string& profile) {
  const auto found = agent_cli::preset_by_profile(profile);
  return found && found->preset->permission != agent_cli::Permission::Ask;
}

// The start itself, in the prepared worktree when there is one.
api::Async<http::Response> launch_seat(SeatStarter who, StartAgentBody body,
                                       std::optional<agent_worktree::WorktreeInfo> worktree) {
  const std::string name = body.name;
  if (auto bad = check_agent_name(name)) co_return fail_start(api::from_text(*bad));
  // A seat of this name would share its path with the route /api/agents/panes/:pane_id/output.
  if (name == "panes") co_return fail_start(400, "'panes' is the name of a route, not of an agent");
  const auto project = trimmed_start(body.project_id);
  // What the start cannot compose yet is refused before anything starts.
  if (trimmed_start(body.role)) co_return later("role");
  if (trimmed_start(body.tier)) co_return later("tier");
  auto profile = trimmed_start(body.profile);
  if (!profile) co_return fail_start(400, "name a profile or a role — {\"profile\":\"claude\"} or {\"role\":\"worker\"}");
  // The workspace is loaded only when it can matter, which is when the starter is not the person
  // at the window and the profile's preset is above Ask. Other starts skip the disk.
  if (!who.profile_as_asked && above_lowest_level(*profile)) {
    auto loading =
        api::on_pool([root = who.state->root] { return config::load_workspace(config::store_for(root)); });
    auto loaded = co_await loading;
    // The result is nested: the outer error means the pool job itself failed and is an internal
    // error, the inner one means the configuration could not be loaded and carries its own
    // sentence.
    if (!loaded) co_return fail_start(api::internal_error(loaded.error()));
    if (!*loaded) co_return fail_start(api::from_text(loaded->error().message));
    profile = held_profile(*profile, **loaded);
  }
  // Comes after the profile may have been lowered, so the program and its arguments are those of
  // the level that was allowed, not of the one asked for.
  auto program = terminal_profiles::resolve_program(*profile);
  if (!program) co_return fail_start(api::from_text(program.error()));
  if (body.place) {
    const auto place = std::string(text::trim(*body.place));
    if (place != "tab" && place != "right" && place != "down")
      co_return fail_start(400, "'" + *body.place + "' is not a place for a seat — tab, right or down");
  }
  if (!project && trimmed_start(body.loadout))
    co_return fail_start(400, "a loadout writes the seat's files under the project — name a projectId too");
  if (!project && body.instructions)
    co_return fail_start(400, "a role or per-spawn instructions compose files under the project — name a projectId too");
  const auto loadout = trimmed_start(body.loadout);
  // Nothing of a loadout is written for a name that is running.
  if (project && loadout && find_live(name))
    co_return fail_start(409, "agent '" + name + "' is already running — stop it first (or pick another name)");
  // Bounds the wait for the seat to settle further down, 30 seconds unless the body says
  // otherwise. The launch itself is not timed by it.
  const std::uint64_t timeout_ms = body.timeout_ms.value_or(30000);
  const std::string coordinator = who.coordinator;
  // A view exists only inside a project; without one it is dropped here and REZ_VIEW is not set.
  const auto view = project ? trimmed_start(body.view) : std::nullopt;
  auto composing = agent_env_job(project, name, view);
  auto env = co_await composing;

  // The grant the seat's own grant narrows from: the request's own grant,
  // whatever asAgent says; for the owner, the live grant of asAgent.
  std::optional<grants::Caller> grant_caller;
  if (who.grant_id) grant_caller = grants::Caller{std::nullopt, std::nullopt, *who.grant_id};
  if (!grant_caller && body.as_agent) grant_caller = grants::Caller{*body.as_agent, std::nullopt, std::nullopt};

  // The grant basis, the working folder, the seat's grant and the launch, on
  // the blocking pool.
  struct Launched {
    std::optional<seat_grants::SeatGrant> grant;
    // Begins as an error, so a job that returns early never looks like a started seat. The reader
    // must test refused first, because this initial error has no text.
    Result<SeatEntry, std::string> seat = std::unexpected(std::string());
    // A finished answer from a job that stopped before the spawn; it is sent as it stands.
    std::optional<http::Response> refused;
    std::string cwd;
    std::optional<agent_mail::Worker> worker;  // a seat of a project works for its coordinator
    // Set when the seat runs but its record could not be noted; the start still succeeds and the
    // answer carries the sentence.
    std::optional<std::string> worker_error;
    std::vector<std::string> args;  // as started
    std::optional<loadouts::LaunchPlan> loadout;
    session_start::SessionStart first_run;
    std::optional<materialize::Materialized> materialized;
    std::optional<std::string> session_id;
    bool in_project_folder = false;
    agent_tokens::Issued vault;  // the seat's OpenBao token, when the vault issues one
  };
  // Named, not a temporary of the co_await: the compiler destroys such
  // temporaries twice.
  auto launch_job = [st = who.state, name, project, program = *program, profile = *profile, coordinator, env = std::move(env),
                     grant_caller, toolsets = body.grant_toolsets, loadout, instructions = body.instructions,
                     task = trimmed_start(body.task), view, view_item = body.view_item, view_context = who.view_context,
                     resume = body.resume_session, worktree, task_link = body.task_link] {
    // The order of the steps matters. The grant basis and the folder come first, then the files,
    // then the grant, the vault token and at last the spawn, so a refusal in the early steps has
    // no credential to take back.
    Launched out;
    auto basis = grants::resolve_grant(grant_caller, std::nullopt, project);
    if (!basis) {
      out.refused = fail_start(403, basis.error().message);
      return out;
    }
    // A prepared worktree wins over the project's folder, and a seat without a project works in
    // the state's root.
    if (worktree) {
      out.cwd = worktree->folder.string();
    } else if (project) {
      auto dir = project_workdir_in(*st, *project);
      if (!dir) {
        out.refused = std::move(dir.error());
        return out;
      }
      out.cwd = *dir;
    } else {
      out.cwd = st->root.string();
    }
    SeatSpawnRequest req;
    req.name = name;
    req.agent = program.kind;
    req.program = program.program;
    req.args = program.args;
    req.cwd = out.cwd;
    req.project = project;
    if (worktree) req.worktree = worktree->name;
    req.profile = profile;
    req.env = env;
    const auto& root = st->root;
    // The loadout turns into the program's switches, files and variables.
    if (loadout) {
      auto plan = loadouts::apply(root, {name, program.kind, loadout, project}, req.args, out.cwd);
      if (!plan) {
        out.refused = fail_start(api::from_text(plan.error()));
        return out;
      }
      // Replaces a variable of the same name from agent_environment. REZ_DOC_FORMAT and the
      // vault's variables are assigned later, so they win over a loadout's.
      for (const auto& [k, v] : plan->outcome.env) req.env[k] = v;
      out.loadout = std::move(*plan);
    }
    // A Claude seat of a project reports its status through the system's hook.
    if (project && program.kind == "claude") (void)hooks::ensure_project_hook(out.cwd);
    // A seat in a view starts from that view's brief.
    std::string context;
    // The brief comes from a callback that the starter may not have supplied; without it the
    // context stays empty.
    if (project && view && view_context) context = view_context(root, *project, *view, view_item);
    req.view = view;
    // The worker's record, stamped when the seat is composed and noted in
    // the project's agent mail once it has launched; its brief (who it is,
    // who started it, where it works, how it reports) joins the context.
    std::optional<agent_mail::Worker> worker;
    if (project) {
      // The state says running before anything runs. That holds because the record is written out
      // only after spawn_seat has succeeded.
      worker = agent_mail::Worker{.name = name,
                                  .coordinator = coordinator,
                                  .cwd = out.cwd,
                                  .started_at = time::now_rfc3339(),
                                  .state = "running"};
      // A seat without a view's brief gets where_you_are as its whole context; one with a brief
      // keeps the brief and has address_text added below it.
      context = context.empty() ? agent_mail::where_you_are(*worker) : context + "\n" + agent_mail::address_text(*worker);
    }
    // The seat's files in its project: MCP configuration, skills, instructions.
    if (project) {
      materialize::MaterializeRequest m;
      m.root = root;
      m.project_id = *project;
      m.workdir = out.cwd;
      m.agent = name;
      // The per-spawn instructions end with the note on the files that stay
      // Markdown in this folder.
      m.instructions = instructions.value_or("");
      const auto format = doc_format::resolve_for_root(root, *project, doc_format::Unset).format;
      // The blank line is added only between two texts: "Be brief." is followed by an empty line
      // and the note, while empty instructions become the note alone.
      if (auto note = doc_format::agent_note(out.cwd, format))
        m.instructions += (m.instructions.empty() ? "" : "\n\n") + *note;
      // The session's own section: the view's brief and the worker's.
      m.task = !context.empty() ? std::optional<std::string>(context) : task;
      // The plan can come without a loadout inside it, so both levels are tested. Isolation is
      // passed on as a flag that is true for exactly "lean".
      if (out.loadout && out.loadout->loadout) {
        const auto& l = *out.loadout->loadout;
        m.loadout = materialize::LoadoutSelection{l.mcp, l.rez_toolsets, l.isolation == "lean"};
      }
      // Has to run before seat_session, whose claude flags name the instructions file and the MCP
      // configuration that come out of this step.
      auto made = materialize::materialize_seat(m);
      if (!made) {
        out.refused = fail_start(api::from_text(made.error()));
        return out;
      }
      // Session flags are added only inside a project, since only there do the composed files
      // exist. For other seats out.session_id stays empty and the answer's sessionId is null.
      auto session = seat_session(program.kind, req.args, made->instructions_file, made->mcp_config, resume,
                                  [] { return new_uuid_v4(); });
      if (!session) {
        out.refused = fail_start(400, session.error());
        return out;
      }
      out.session_id = session->id;
      if (worker) worker->session_id = session->id;
      // Must happen before made is moved into out.materialized below, which is where the answer
      // reads the warnings from.
      if (session->warning) made->warnings.push_back(*session->warning);
      req.env["REZ_DOC_FORMAT"] = made->markdown ? "md" : "mdx";
      out.materialized = std::move(*made);
    }
    // An empty basis is not a refusal: minting is skipped and the seat starts without a grant of
    // its own, which the answer shows as null.
    if (*basis) {
      // A refused grant starts nothing: never the owner's credential instead.
      auto minted = seat_grants::mint((*basis)->grant, toolsets, name, project, false);
      if (!minted) {
        out.refused = fail_start(403, minted.error().message);
        return out;
      }
      seat_grants::grant_env(req.env, *minted);
      out.grant = std::move(*minted);
    }
    // The vault step. OpenBao's tokens go by the agent's name: a new one
    // would take the place of a live seat's of the same name.
    if (agent_tokens::backend_is_openbao() && find_live(name)) {
      // spawn_seat would refuse the running name as well, but only after issue had replaced the
      // live seat's token. The grant minted just above has no seat to serve and is given back.
      if (out.grant) seat_grants::revoke_unstarted(*out.grant);
      out.grant.reset();
      out.refused = fail_start(409, "agent '" + name + "' is already running — stop it first (or pick another name)");
      return out;
    }
    try {
      // Stands in for vault_refs when nothing was materialized, which is the case for a seat
      // outside a project.
      static const std::map<std::string, std::string> none;
      out.vault = agent_tokens::issue(root, project, name, out.materialized ? out.materialized->vault_refs : none);
    } catch (...) {
      // An exception in the vault step does not stop the start. The seat goes on without vault
      // variables, and the warning reaches the caller in the answer's "vault" member.
      out.vault = agent_tokens::Issued{};
      out.vault.warnings.push_back("the vault step of this spawn panicked: " + fault::caught("vault"));
    }
    for (const auto& [k, v] : out.vault.env) req.env[k] = v;
    json::Object meta;
    meta.push_back("coordinator", coordinator);
    if (view) meta.push_back("view", *view);
    if (worktree) meta.push_back("worktreeName", worktree->name);
    // The task the seat works on: its status lists it, and agent mail reads it.
    if (task_link) meta.push_back("task", task_link_json(*task_link));
    // A seat under a grant of its own works for that grant's agent.
    if (out.grant) {
      // The two members are read from the minted grant, so they are present only on seats that got
      // one.
      meta.push_back("grant", out.grant->grant.id);
      meta.push_back("forAgent", out.grant->grant.agent);
    }
    req.seat_meta = json::Value(std::move(meta));
    // The program's own first-run questions, answered where the person allows.
    session_start::SessionStartSpec first;
    first.program = program.program;
    first.kind_hint = program.kind;
    // Copied after the loadout's, the grant's and the vault's variables have been added, so the
    // first-run step works with the environment the program is going to see.
    first.env = req.env;
    first.roots = {root};
    first.folder = materialize::session_folder(project, out.cwd);
    first.workspace_folder = root;
    out.in_project_folder = first.folder.has_value();
    out.first_run = session_start::prepare(first, req.args);
    if (!out.first_run.settings.empty())
      logs::info_with_details("session-start",
                              "agent '" + name + "': " + json::write(session_start::summary_json(out.first_run)));
    // A batch-script program runs through cmd.exe, whose command line cannot
    // carry every argument: its inline values go into the seat's launch
    // folder. Any other program is started as it is.
    auto carried = launcher_args(root, name, req.program, req.args, req.env);
    if (!carried) {
      if (out.grant) seat_grants::revoke_unstarted(*out.grant);
      out.refused = fail_start(400, "agent_args: '" + name + "' cannot be started through " + req.program + ": " +
                                  carried.error());
      return out;
    }
    req.args = std::move(*carried);
    // Copied before req is moved into spawn_seat; the answer's "args" shows this list, including
    // what launcher_args changed.
    out.args = req.args;
    req.session_id = out.session_id;
    out.seat = spawn_seat(std::move(req));
    if (!out.seat) {
      // What the seat was given goes back: its vault token, then its grant.
      (void)agent_tokens::revoke_for_agent(name);  // its failure is in the log
      if (out.grant) seat_grants::revoke_unstarted(*out.grant);
    }
    // The task it works on is under way once the seat runs.
    if (out.seat && task_link) (void)mark_task_doing(root, *task_link);
    if (out.seat && worker) {
      // A seat that never ran leaves no worker record, because this is reached only after a
      // successful spawn. A failure here is printed and kept in worker_error, and the seat runs
      // on.
      if (auto noted = agent_mail::note_worker(st->root, *project, *worker); !noted) {
        std::fprintf(stderr, "[agent-mail] could not note worker '%s': %s\n", name.c_str(),
                     noted.error().message.c_str());
        std::fflush(stderr);
        out.worker_error = noted.error().message;
      }
      out.worker = std::move(worker);
    }
    return out;
  };
  auto launching = api::on_pool(std::move(launch_job));
  auto launched = co_await launching;
  // Three outcomes are told apart in this order: the pool job failed, the job refused with a
  // finished answer, or spawn_seat returned an error.
  if (!launched) co_return fail_start(api::internal_error(launched.error()));
  if (launched->refused) co_return std::move(*launched->refused);
  if (!launched->seat) {
    // The status hangs on the wording of spawn_seat's sentence: one containing "already running"
    // gives 409, every other gives 502. Rewording that sentence changes the status callers see.
    const auto& why = launched->seat.error();
    co_return fail_start(why.find("already running") != std::string::npos ? 409 : 502, why);
  }
  const SeatEntry seat = *launched->seat;
  const auto worker = launched->worker;
  const auto worker_error = launched->worker_error;

  // The window shows a seat that reports to a coordinator as a background
  // tab; a view's own seat already has its place in that view, and a
  // resumed conversation already has one.
  if (project && !view && !body.resume_session) {
    json::Object spec;
    spec.push_back("kind", "terminal");
    spec.push_back("profile", "seat");
    spec.push_back("agent", name);
    spec.push_back("label", name);
    spec.push_back("focus", false);
    spec.push_back("background", true);
    spec.push_back("coordinator", coordinator);
    spec.push_back("forAgent", launched->grant ? json::Value(launched->grant->grant.agent) : json::Value(nullptr));
    json::Object payload;
    payload.push_back("projectId", *project);
    payload.push_back("worktree", worktree ? json::Value(worktree->folder.string()) : json::Value(nullptr));
    payload.push_back("spec", json::Value(std::move(spec)));
    payload.push_back("requestId", time_counter_id());
    // The window is told in the background and the outcome is not looked at, so a start does not
    // fail because no window took the message.
    paths::post_blocking([p = json::Value(std::move(payload))] { daemon::deliver_to_desktop("center-tab://open", p); });
  }

  // "blocked" counts as settled, so a seat that stops on a question ends the wait at once instead
  // of using up the whole timeout.
  std::vector<std::string> settled{std::string("idle"), std::string("done"), std::string("blocked")};
  auto waiting = wait_for_agent(name, std::move(settled), timeout_ms, who.gone);
  auto waited = co_await waiting;
  // A seat that can no longer be found ended during its own start. The screen text is read from
  // the entry kept in seat, and its last 15 lines go into the answer as the reason. Wait errors
  // are told apart by their leading code, so those codes must keep their spelling.
  if (!waited && waited.error().starts_with("agent_not_found")) {
    const auto text = read_screen_text(seat, "detection", std::nullopt);
    auto revoking = api::on_pool([name, g = launched->grant] {
      (void)agent_tokens::revoke_for_agent(name);  // its failure is in the log
      if (g) seat_grants::revoke_unstarted(*g);
    });
    (void)co_await revoking;
    co_return fail_start(502, "agent_failed: '" + name + "' ended as it started: " + last_lines(text, 15));
  }
  // A timeout does not fail the start: the seat is left running, the answer is still 200 and
  // startError says that it was not ready in time.
  std::optional<std::string> start_error;
  if (!waited && waited.error().starts_with("timeout")) start_error = "agent_not_ready: " + waited.error();
  // The status comes from the wait's answer if it holds an agent, else from find_status. If
  // neither has one, the status is "unknown".
  json::Value agent(nullptr);
  if (waited && waited->is_object())
    if (const auto* a = waited->find("agent")) agent = *a;
  if (agent.is_null())
    if (auto s = find_status(name)) agent = *s;
  std::string status = agent.is_null() ? "unknown" : state_of(agent);
  // Stays null unless the seat is blocked or unknown; the search for a dialog below needs the
  // screen's text, so an idle or done seat passes it by.
  json::Value screen(nullptr);
  if (status == "blocked" || status == "unknown")
    if (auto s = screen_answer(seat, "detection", 60)) screen = *s;

  // A known first-run question on the screen: the task is not typed.
  std::optional<start_dialog::Recognised> dialog;
  if (const auto kind = start_dialog::code_program_kind(program->program); kind && screen.is_object())
    if (const auto* text = screen.find("text"); text && text->is_string()) {
      start_dialog::SessionStartRecord rec;
      // What the first-run step prepared is handed over so that recognise can weigh it against the
      // screen. The trust and API key outcomes travel as their enum numbers, so renumbering those
      // enums changes what recognise receives.
      rec.settings = launched->first_run.settings;
      rec.notes = launched->first_run.notes;
      if (launched->first_run.trust) rec.trust = static_cast<std::uint8_t>(*launched->first_run.trust);
      if (launched->first_run.api_key) rec.api_key = static_cast<std::uint8_t>(*launched->first_run.api_key);
      dialog = start_dialog::recognise(*kind, text->as_string(), rec, launched->in_project_folder, name);
      if (dialog) {
        // Gives "-" for a member that is missing or not a string, which keeps the log sentence
        // whole.
        auto part = [&](const char* k) {
          const auto* v = dialog->dialog.find(k);
          return v && v->is_string() ? v->as_string() : std::string("-");
        };
        logs::info_with_details("session-start", "agent '" + name + "' stopped on " + part("id") + " (answered by " +
                                                     part("answeredBy") + "): " + part("why"));
      }
    }

  bool prompt_sent = false;
  std::optional<std::string> prompt_error;
  // Typed only if a task was given, no dialog was recognised and the seat is idle or done. In a
  // seat that is blocked or unknown the text could land in an open question and answer it.
  if (const auto task = trimmed_start(body.task); task && !dialog && (status == "idle" || status == "done")) {
    auto typing = prompt_agent(name, *task, std::nullopt, 10000, who.gone);
    auto typed = co_await typing;
    // A task that could not be typed ends up in promptError of an answer that is still 200, since
    // the seat itself is running.
    if (typed)
      prompt_sent = true;
    else
      prompt_error = typed.error();
  }

  json::Object pane;
  // A seat has a single terminal, so both ids are the same value: "seat-worker" twice for the
  // agent "worker".
  pane.push_back("pane_id", seat.terminal_id);
  pane.push_back("terminal_id", seat.terminal_id);
  json::Object o;
  // agent is moved from here, so nothing below may read it; status was copied out of it earlier
  // for that reason.
  o.push_back("agent", std::move(agent));
  o.push_back("pane", json::Value(std::move(pane)));
  o.push_back("name", name);
  o.push_back("profile", *profile);
  // role and tier are null on each answer that gets this far, because a start naming either was
  // refused with 501 at the top.
  o.push_back("role", nullptr);
  o.push_back("tier", nullptr);
  // Names only: the loadout's settings and environment values stay out of the answer.
  o.push_back("loadout", launched->loadout ? loadouts::reply_json(*launched->loadout, program->kind)
                                           : json::Value(nullptr));
  o.push_back("parallel", nullptr);
  o.push_back("kind", program->kind);
  json::Array args;
  for (const auto& a : launched->args) args.push_back(json::Value(a));
  o.push_back("args", json::Value(std::move(args)));
  o.push_back("cwd", seat.cwd);
  o.push_back("status", status);
  o.push_back("blocked", status == "blocked");
  o.push_back("sessionId", launched->session_id ? json::Value(*launched->session_id) : json::Value(nullptr));
  const auto& first_run = launched->first_run;
  o.push_back("trust", first_run.trust ? json::Value(std::string(agent_trust::outcome_text(*first_run.trust)))
                                       : json::Value(nullptr));
  o.push_back("sessionStart", first_run.program ? session_start::summary_json(first_run) : json::Value(nullptr));
  if (worktree) {
    json::Object w;
    w.push_back("name", worktree->name);
    w.push_back("path", worktree->folder.string());
    w.push_back("branch", worktree->branch);
    // Tells whether this start made the worktree or found it; start_seat uses the same flag to
    // decide on removing it after a failed start.
    w.push_back("created", worktree->created);
    o.push_back("worktree", json::Value(std::move(w)));
  } else {
    o.push_back("worktree", nullptr);
  }
  // Who the seat reports to and how its work stands; the whole record is the
  // agent mail's (GET .../agent-mail lists it).
  if (worker && !worker_error) {
    json::Object w;
    w.push_back("coordinator", worker->coordinator);
    w.push_back("state", worker->state);
    o.push_back("worker", json::Value(std::move(w)));
  } else {
    // Null both for a seat without a project and for one whose record could not be noted;
    // workerError tells the two apart.
    o.push_back("worker", nullptr);
  }
  o.push_back("workerError", worker_error ? json::Value(*worker_error) : json::Value(nullptr));
  o.push_back("materialized", launched->materialized ? launched->materialized->reply_json() : json::Value(nullptr));
  o.push_back("grant", launched->grant ? seat_grants::grant_json(*launched->grant) : json::Value(nullptr));
  o.push_back("vault", launched->vault.reply_json());
  o.push_back("promptSent", prompt_sent);
  o.push_back("promptError", prompt_error ? json::Value(*prompt_error) : json::Value(nullptr));
  o.push_back("startError", start_error ? json::Value(*start_error) : json::Value(nullptr));
  o.push_back("screen", std::move(screen));
  o.push_back("dialog", dialog ? dialog->dialog : json::Value(nullptr));
  // The first match wins: a recognised dialog brings a message of its own, which goes before the
  // general advice for a blocked seat.
  std::string next;
  if (dialog)
    next = dialog->message;
  else if (status == "blocked")
    next = "It is waiting on a dialog Rez does not know. Read `screen` first. A question about the person's account, "
           "a folder or permissions is theirs to answer: tell them. A routine confirmation can be answered with POST "
           "/api/agents/{name}/keys {\"keys\":[...]}, naming the keys by what `screen` shows highlighted (enter alone "
           "takes the highlighted option, which can be \"No, exit\"), then wait until idle.";
  else if (status == "unknown")
    next = "Rez cannot classify what is in the pane yet. Read `screen`, or read the pane again in a moment — "
           "`unknown` is not proof of anything.";
  else if (prompt_sent)
    next = "Working on the task. Follow it with POST /api/agents/{name}/wait, and read the answer from /output.";
  else
    next = "Ready. Send it work with POST /api/agents/{name}/prompt.";
  o.push_back("next", next);
  co_return http::Response::json_text(200, json::write(json::Value(std::move(o))));
}

}  // namespace

// Settles what must be known before a launch, hands over to launch_seat and cleans up after it
// when the launch fails. Both parameters are taken by value: the coroutine may be suspended past
// the caller's expression, and body is changed on the way.
api::Async<http::Response> start_seat(SeatStarter who, StartAgentBody body) {
  // A worktree of its own: the named one, else one named after the agent
  // when it is to be isolated. The start that travels on asks for none.
  std::optional<agent_worktree::Request> asked;
  // A named worktree wins over isolate. For the agent "worker", worktree "fix" together with
  // isolate asks for "fix", while isolate alone asks for "worker".
  if (auto w = trimmed_start(body.worktree))
    asked = agent_worktree::Request{*w, body.base};
  else if (body.isolate.value_or(false))
    asked = agent_worktree::Request{body.name, body.base};
  body.worktree.reset();
  body.isolate.reset();
  // A grant held to a list of projects starts seats only inside them: with
  // no project named, its only project, else the caller names one.
  if (who.grant_id && !trimmed_start(body.project_id)) {
    auto held = api::on_pool([id = *who.grant_id] { return agent_grants::find_grant(id); });
    auto grant = co_await held;
    // A grant that is not found is not refused here; the launch job settles the basis with
    // resolve_grant.
    if (!grant) co_return fail_start(api::internal_error(grant.error()));
    if (*grant && !agent_grants::holds_every_project(**grant)) {
      // An empty list is refused just like one with several projects, since neither gives a single
      // answer. With only "shop" in the list, the start goes on as if projectId had been "shop".
      if ((*grant)->projects.size() != 1) co_return fail_start(400, "name one of this agent's projects");
      body.project_id = (*grant)->projects.front();
    }
  }
  // The task the seat is to work on, checked before anything is made for it.
  body.task_link.reset();
  // Either member alone is enough to run the check. The link was cleared just before, so one that
  // reaches launch_seat can only come from resolve_seat_task.
  if (trimmed_start(body.task_id) || trimmed_start(body.task_project)) {
    // The project is read after the grant may have filled it in, so the task is checked against
    // the project the seat will really start in.
    auto resolving = api::on_pool([root = who.state->root, id = body.task_id, holder = body.task_project,
                                   project = body.project_id] { return resolve_seat_task(root, id, holder, project); });
    auto resolved = co_await resolving;
    if (!resolved) co_return fail_start(api::internal_error(resolved.error()));
    if (!*resolved) co_return fail_start(resolved->error().status, resolved->error().sentence);
    body.task_link = **resolved;
  }
  if (!asked) {
    auto starting = launch_seat(std::move(who), std::move(body), std::nullopt);
    co_return co_await starting;
  }
  // launch_seat checks the name too, but by then the worktree would exist, possibly under that
  // very name.
  if (auto bad = check_agent_name(body.name)) co_return fail_start(api::from_text(*bad));
  const auto project = trimmed_start(body.project_id);
  // An isolated seat cannot fall back to the state's root as others do, because the worktree is
  // made from a project's repository.
  if (!project) co_return fail_start(400, "a worktree of its own needs a project with a repository — name a projectId");
  auto found = api::Project::resolve_in(*who.state, *project);
  if (!found) co_return api::render(found.error());
  // The worktree is opened or made on the blocking pool.
  const std::string created_by =
      agent_worktree::creator_label(who.grant_id ? "agent:" + who.coordinator : who.client,
                                    who.coordinator != agent_mail::kLead ? std::optional(who.coordinator) : std::nullopt,
                                    who.by_terminal);
  auto prepare_job = [root = who.state->root, p = *found, request = *asked,
                      provenance = agent_worktree::provenance_for(created_by, trimmed_start(body.task), trimmed_start(body.task_id))]()
      -> Result<agent_worktree::WorktreeInfo, std::string> {
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      // Metadata that is not an object and a member that is not a string both read as not given,
      // so odd project data does not throw here.
      const auto* v = p.meta.is_object() ? p.meta.find(key) : nullptr;
      return v && v->is_string() ? std::optional(v->as_string()) : std::nullopt;
    };
    auto repo = resolve::project_repo_path(text_of("repo"), text_of("workingDir"), p.id);
    if (!repo) return std::unexpected(repo.error().message);
    return agent_worktree::ensure(root, p.id, *repo, request, provenance);
  };
  auto preparing = api::on_pool(std::move(prepare_job));
  auto prepared = co_await preparing;
  if (!prepared) co_return fail_start(400, prepared.error());
  if (!*prepared) co_return fail_start(400, prepared->error());
  const agent_worktree::WorktreeInfo info = **prepared;
  // info is kept as well as passed on, because its repository, folder and created flag are needed
  // once the launch has answered.
  auto starting = launch_seat(std::move(who), std::move(body), info);
  // 200 is the only status launch_seat gives for a success, and the test below relies on that. A
  // worktree that was there before this start has created set to false and is left in place
  // whatever the outcome.
  http::Response answer = co_await starting;
  // A failed start leaves no worktree it made behind (git refuses to remove
  // one with changes of its own; that outcome is not the caller's).
  if (answer.status != 200 && info.created) {
    auto removing = api::on_pool([repo = info.repo, folder = info.folder] {
      if (auto removed = agent_worktree::remove_created(repo, folder); !removed)
        logs::info_with_details("seats", "the worktree " + folder.string() + " stays: " + removed.error());
    });
    (void)co_await removing;
  }
  // The answer is that of the launch, unchanged by whether the worktree could be removed.
  co_return answer;
}

}  // namespace rez::seats
