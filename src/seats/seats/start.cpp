#include "seats/seats/start.hpp"

#include "base/ids/ids.hpp"
#include "seats/seats/seat_parallel.hpp"
#include "automations/n8n/secrets.hpp"
#include "seats/agent_roles/role_meta.hpp"

#include "seats/seat_supervisor/memory.hpp"
#include "seats/seat_supervisor/seat_supervisor.hpp"

#include "seats/agent_worktree/agent_worktree.hpp"
#include "ai/ai_gateway/gateway.hpp"
#include "seats/seat_commits/seat_commits.hpp"
#include "ai/guards/engine.hpp"
#include "ai/tiers/tiers.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/resolve/repo_report.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

#include "governance/agent_grants/store.hpp"
#include "seats/agent_roles/agent_roles.hpp"
#include "seats/mail_store/sender.hpp"
#include "governance/agent_tokens/agent_tokens.hpp"
#include "terminals/hook_channel/install.hpp"
#include "terminals/terminal_launch/holder.hpp"
#include "terminals/terminal_launch/launch.hpp"
#include "seats/loadouts/apply.hpp"
#include "seats/loadouts/reply.hpp"
#include "seats/materialize/agent_ui.hpp"
#include "seats/materialize/agy.hpp"
#include "seats/materialize/run.hpp"
#include "seats/session_start/session_start.hpp"
#include "seats/start_dialog/start_dialog.hpp"
#include "seats/mail_store/store.hpp"
#include "seats/mail_store/where.hpp"
#include "governance/seat_grants/caller.hpp"
#include "governance/seat_grants/seat_grants.hpp"
#include "seats/seats/end.hpp"
#include "seats/seats/launcher.hpp"
#include "seats/seats/typing.hpp"
#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/fault/fault.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/api/adapter.hpp"
#include "project/doc_format_resolve/resolve.hpp"
#include "control/api/helpers.hpp"
#include "governance/grants/grants.hpp"
#include "control/router/router.hpp"
#include "control/machine_token/machine_token.hpp"
#include "control/state/state.hpp"
#include "files/terminal_profiles/terminal_profiles.hpp"
#include "project/config/store.hpp"
#include "control/daemon/desktop.hpp"
#include "service/logs/logs.hpp"
#include "service/paths/spawn.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "files/agent_launch/agent_launch.hpp"
#include "project/project_store/handler_steps.hpp"

namespace rez::seats {

using namespace std::chrono_literals;

// ---- the prepared start ----------------------------------------------------

namespace {

std::optional<std::string> trimmed_start(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = std::string(text::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::string prepend_to_path(const std::string& folder, const std::string& path_value) {
  return agent_cli::path_with_dir(folder, path_value);
}

std::map<std::string, std::string> agent_environment(const std::optional<std::string>& project,
                                                     const std::optional<std::string>& agent,
                                                     const std::optional<std::string>& view) {
  std::map<std::string, std::string> env;
  // The port is the one the service bound; a service still asked for port
  // 0 has not bound yet and the terminal layer fills REZ_API itself.
  if (const auto port = env::api_port(); port != 0) env["REZ_API"] = "http://127.0.0.1:" + std::to_string(port) + "/api";
  env["REZ_API_TOKEN"] = machine_token::terminal_credential();
  if (project) env["REZ_PROJECT"] = *project;
  if (agent) env["REZ_AGENT"] = *agent;
  if (view) env["REZ_VIEW"] = *view;
  // n8n's address and the agents' narrower key and MCP token, when held
  // (never the service's own key).
  for (auto& [k, v] : n8n::child_env()) env[k] = std::move(v);
  return env;
}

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

Result<SeatEntry, std::string> spawn_seat(SeatSpawnRequest req) {
  if (auto bad = check_agent_name(req.name)) return std::unexpected(*bad);
  std::lock_guard one_start(name_lock(req.name));
  if (find_live(req.name))
    return std::unexpected("agent '" + req.name + "' is already running — stop it first (or pick another name)");
  const std::string id = "seat-" + req.name;
  if (auto bad = terminal_launch::check_terminal_id(id)) return std::unexpected(*bad);
  auto env = req.env;
  // Model calls through the local gateway when the person turned that on:
  // the seat gets base addresses and gateway tokens, never a provider key.
  // No live seat has this name (checked just above).
  if (!req.gateway_given) {
    auto through = ai_gateway::seat_env(req.name, req.project, {});
    for (auto& [k, v] : through.env) env[k] = std::move(v);
    for (const auto& note : through.notes)
      logs::write_entry(logs::Level::Info, logs::kServiceSource, "seats", "agent '" + req.name + "': " + note);
  }
  // The seat's commits carry its name: git in its terminal runs the hooks
  // written for seats (the repository's own hooks first).
  for (auto& [k, v] : seat_commits::seat_git_env()) env.insert_or_assign(k, std::move(v));
  if (req.program.find('/') != std::string::npos && req.program.front() == '/') {
    const auto folder = std::filesystem::path(req.program).parent_path().string();
    if (!folder.empty()) {
      auto it = env.find("PATH");
      const std::string base = it != env.end() ? it->second : agent_cli::fresh_path();
      env["PATH"] = prepend_to_path(folder, base);
    }
  }
  pty::SpawnSpec spec;
  spec.program = req.program;
  spec.args = req.args;
  spec.cwd = req.cwd;
  spec.env = std::move(env);
  spec.cols = 120;
  spec.rows = 36;
  spec.restored = req.restored;
  if (req.restored) spec.env["REZ_RESTORED"] = "1";
  spec.project_id = req.project;
  spec.worktree = req.worktree;
  spec.profile = req.profile;
  spec.agent = pty::AgentRef{req.agent, req.session_id};
  spec.label = id;
  seat_record::SeatMeta meta = req.seat_meta.value_or(seat_record::SeatMeta{});
  meta.name = req.name;
  spec.seat = std::move(meta);
  spec.banner = req.banner;
  if (req.go_ahead)
    if (auto held = terminal_launch::hold(spec, *req.go_ahead); !held)
      return std::unexpected("the seat '" + req.name + "' cannot wait for a go-ahead: " + held.error().message);
  auto started = pty::spawn_terminal(id, std::move(spec), false);
  if (!started) return std::unexpected(started.error());
  SeatEntry e{req.name, id, req.agent, req.cwd, req.project, req.view, req.session_id, req.grant_id};
  register_seat(e);
  watch_seat_exit(req.name, id);
  return e;
}


void claude_launch_args(const std::string& kind, std::vector<std::string>& args, const ClaudeSessionFiles& files) {
  if (kind != "claude") return;
  args.insert(args.end(), {"--append-system-prompt-file", text::lossy_utf8(files.system_prompt_file.string()),
                           "--mcp-config", text::lossy_utf8(files.mcp_config_file.string()), "--strict-mcp-config",
                           files.resume ? "--resume" : "--session-id", files.session_id});
}

Result<SeatSession, std::string> seat_session(const std::string& kind, std::vector<std::string>& args,
                                              const std::filesystem::path& instructions_file,
                                              const std::filesystem::path& mcp_config,
                                              const std::optional<ResumeSession>& resume,
                                              const std::function<std::string()>& new_id) {
  const std::optional<std::string> id = resume ? resume->id : std::nullopt;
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

Result<std::string> profile_or_role(const std::optional<std::string>& profile, const agent_roles::Role* role) {
  if (auto given = trimmed_start(profile)) return *given;
  if (role) return role->profile;
  return fail("name a profile or a role — {\"profile\":\"claude\"} or {\"role\":\"worker\"}");
}

const json::Record<StartAgentBody>& StartAgentBody::json_record() {
  using B = StartAgentBody;
  static const auto r = json::record<B>(
      "StartAgentBody", json::field("name", &B::name), json::field("profile", &B::profile),
      json::field("projectId", &B::project_id), json::field("role", &B::role), json::field("task", &B::task),
      json::field("instructions", &B::instructions), json::field("place", &B::place),
      json::field("targetPaneId", &B::target_pane_id), json::field("timeoutMs", &B::timeout_ms),
      json::field("asAgent", &B::as_agent), json::field("worktree", &B::worktree), json::field("base", &B::base),
      json::field("isolate", &B::isolate), json::field("grantToolsets", &B::grant_toolsets),
      json::field("tier", &B::tier), json::field("loadout", &B::loadout), json::field("taskId", &B::task_id),
      json::field("taskProject", &B::task_project));
  return r;
}

const json::Record<SeatPaneIds>& SeatPaneIds::json_record() {
  static const auto r = json::record<SeatPaneIds>("SeatPaneIds", json::field("pane_id", &SeatPaneIds::pane_id),
                                                  json::field("terminal_id", &SeatPaneIds::terminal_id));
  return r;
}

const json::Record<SeatWorktree>& SeatWorktree::json_record() {
  using W = SeatWorktree;
  static const auto r = json::record<W>("SeatWorktree", json::field("name", &W::name), json::field("path", &W::path),
                                        json::field("branch", &W::branch), json::field("created", &W::created));
  return r;
}

const json::Record<SeatWorker>& SeatWorker::json_record() {
  static const auto r = json::record<SeatWorker>("SeatWorker", json::field("coordinator", &SeatWorker::coordinator),
                                                 json::field("state", &SeatWorker::state));
  return r;
}

const json::Record<SeatStartAnswer>& SeatStartAnswer::json_record() {
  using A = SeatStartAnswer;
  static const auto r = json::record<A>(
      "SeatStartAnswer", json::field("agent", &A::agent), json::field("pane", &A::pane),
      json::field("name", &A::name), json::field("profile", &A::profile), json::field("role", &A::role),
      json::field("tier", &A::tier), json::field("loadout", &A::loadout), json::field("parallel", &A::parallel),
      json::field("kind", &A::kind), json::field("args", &A::args), json::field("cwd", &A::cwd),
      json::field("status", &A::status), json::field("blocked", &A::blocked),
      json::field("sessionId", &A::session_id), json::field("trust", &A::trust),
      json::field("sessionStart", &A::session_start), json::field("worktree", &A::worktree),
      json::field("worker", &A::worker), json::field("workerError", &A::worker_error),
      json::field("materialized", &A::materialized), json::field("grant", &A::grant),
      json::field("vault", &A::vault), json::field("promptSent", &A::prompt_sent),
      json::field("promptError", &A::prompt_error), json::field("startError", &A::start_error),
      json::field("screen", &A::screen), json::field("dialog", &A::dialog), json::field("next", &A::next));
  return r;
}

const json::Record<SeatTabSpec>& SeatTabSpec::json_record() {
  using T = SeatTabSpec;
  static const auto r = json::record<T>(
      "SeatTabSpec", json::field("kind", &T::kind), json::field("profile", &T::profile),
      json::field("agent", &T::agent), json::field("label", &T::label), json::field("focus", &T::focus),
      json::field("background", &T::background), json::field("coordinator", &T::coordinator).skip_if_empty(),
      json::field("forAgent", &T::for_agent).skip_if_empty(), json::field("after", &T::after).skip_if_empty(),
      json::field("leadOf", &T::lead_of).skip_if_empty());
  return r;
}

const json::Record<SeatTabOpen>& SeatTabOpen::json_record() {
  using T = SeatTabOpen;
  static const auto r = json::record<T>("SeatTabOpen", json::field("projectId", &T::project_id),
                                        json::field("worktree", &T::worktree), json::field("spec", &T::spec),
                                        json::field("requestId", &T::request_id));
  return r;
}

std::string caller_name(const api::Context& cx) {
  return agent_mail::resolve_sender(cx.request().headers, std::nullopt).value_or(std::string(agent_mail::kLead));
}

namespace {

http::Response fail_start(std::uint16_t status, std::string sentence) {
  return api::error_response(api::ApiError{status, std::move(sentence)});
}
http::Response fail_start(api::ApiError e) { return api::error_response(e); }



std::string last_lines(const std::string& text, std::size_t n) {
  std::vector<std::string_view> lines;
  std::string_view t = text;
  while (!t.empty()) {
    const auto nl = t.find('\n');
    lines.push_back(t.substr(0, nl));
    if (nl == std::string_view::npos) break;
    t.remove_prefix(nl + 1);
  }
  const std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) out += std::string(i > from ? "\n" : "") + std::string(lines[i]);
  return std::string(text::trim(out));
}


}  // namespace

namespace {

// The person at the window: the machine token, speaking as the window.
bool person_start(const api::Context& cx) {
  return actor::is_window(cx.call().actor);
}

}  // namespace

api::Async<http::Response> start_agent(api::Context& cx, const StartAgentBody& body) {
  SeatStarter who{cx.shared_state(), caller_name(cx), std::nullopt, cx.request().client_gone};
  who.profile_as_asked = person_start(cx);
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
  const bool stored = !(agents == config::AgentsConfig{});
  const std::string_view level = stored ? std::string_view(agents.permission) : std::string_view();
  return agent_launch::configured_level(profile, {.permission = level, .per_agent = &agents.per_agent});
}

// A profile that asks before every action needs no workspace to hold it.
bool above_lowest_level(const std::string& profile) {
  const auto found = agent_cli::preset_by_profile(profile);
  return found && found->preset->permission != agent_cli::Permission::Ask;
}

// A step of a start: its outcome, or the answer that ends the start.
template <class T>
using Step = Result<T, http::Response>;

// What a start rests on once its checks pass.
struct StartPlan {
  std::string name, profile;
  terminal_profiles::AgentProgram program;
  std::optional<std::string> project, loadout, view, task;
  std::optional<std::string> tier;  // the tier whose arguments the command carries
  std::optional<agent_roles::Role> role;  // the role the start names, as stored
  std::uint64_t timeout_ms = 30000;
  // Sentences for the person that the loadout's answer carries first (its
  // `unsupported` list): what the tier step chose for the seat.
  std::vector<std::string> loadout_notes;
};

// check: the name, the role, the profile (the given one, else the role's;
// held to the person's level unless it runs as asked) and its program, the
// tier, the place, and what needs a project. A refused start leaves nothing
// behind.
api::Async<Step<StartPlan>> check_start(const SeatStarter& who, const StartAgentBody& body) {
  StartPlan plan;
  plan.name = body.name;
  if (auto bad = check_agent_name(plan.name)) co_return std::unexpected(fail_start(api::from_text(*bad)));
  if (plan.name == "panes") co_return std::unexpected(fail_start(400, "'panes' is the name of a route, not of an agent"));
  plan.project = trimmed_start(body.project_id);
  // The role: its record as the person keeps it, or the lookup's sentence
  // ("no such role: <id>" answers 404).
  if (const auto id = trimmed_start(body.role)) {
    auto finding = api::on_pool([root = who.state->root, id = *id] { return agent_roles::find(root, id); });
    auto found = co_await finding;
    if (!found) co_return std::unexpected(fail_start(api::internal_error(found.error())));
    if (!*found) co_return std::unexpected(fail_start(api::from_text((*found).error().message)));
    plan.role = std::move(**found);
  }
  const auto tier = trimmed_start(body.tier);
  const auto settled = profile_or_role(body.profile, plan.role ? &*plan.role : nullptr);
  if (!settled) co_return std::unexpected(fail_start(400, settled.error().message));
  std::optional<std::string> profile = *settled;
  if (!who.profile_as_asked && above_lowest_level(*profile)) {
    auto loading =
        api::on_pool([root = who.state->root] { return config::load_workspace(config::store_for(root)); });
    auto loaded = co_await loading;
    if (!loaded) co_return std::unexpected(fail_start(api::internal_error(loaded.error())));
    if (!*loaded) co_return std::unexpected(fail_start(api::from_text(loaded->error().message)));
    profile = held_profile(*profile, **loaded);
  }
  plan.profile = *profile;
  auto program = terminal_profiles::resolve_program(plan.profile);
  if (!program) co_return std::unexpected(fail_start(api::from_text(program.error())));
  plan.program = std::move(*program);
  const std::optional<std::string> role_id = plan.role ? std::optional(plan.role->id) : std::nullopt;
  const auto loadout_name = plan.project ? trimmed_start(body.loadout) : std::nullopt;
  if (tier || role_id || loadout_name) {
    // The tier's model and effort go on the agent's command line, unless the
    // profile's own arguments already choose them: the tier asked for, else
    // the one the person set for the role (ai.roleTiers), else the loadout's.
    // A lean Claude seat does not read the person's model, so without any it
    // runs at medium.
    auto loading = api::on_pool([root = who.state->root] { return config::load_workspace(config::store_for(root)); });
    auto loaded = co_await loading;
    if (!loaded) co_return std::unexpected(fail_start(api::internal_error(loaded.error())));
    if (!*loaded) co_return std::unexpected(fail_start(api::from_text(loaded->error().message)));
    const config::Workspace& w = **loaded;
    std::optional<std::string> asked = tier;
    bool lean = false;
    if (loadout_name) {
      std::string unknown;
      if (auto l = loadouts::find(w.ai.loadouts, *loadout_name, unknown)) {
        lean = plan.program.kind == "claude" && l->isolation == loadouts::Isolation::Lean;
        if (!asked) asked = l->tier;
      }
    }
    const bool named = asked || (role_id && w.ai.role_tiers.contains(*role_id));
    asked = tiers::tier_for_launch(w.ai.tiers, w.ai.role_tiers, asked, role_id, lean);
    const std::vector<std::string> own = plan.program.args;
    auto chosen = tiers::apply_to_command(w.ai.tiers, w.ai.role_tiers, plan.program.kind, own, plan.program.args, asked,
                                          role_id);
    if (chosen.error) co_return std::unexpected(fail_start(400, *chosen.error));
    if (chosen.flags) plan.tier = chosen.flags->tier;
    if (lean && !named && chosen.flags && chosen.flags->tier == "medium") {
      static constexpr std::string_view kLeanNote =
          "no tier named: a lean seat does not read the person's model, so it runs at 'medium'";
      logs::write_entry(logs::Level::Info, logs::kServiceSource, "seats",
                        "agent '" + plan.name + "': " + std::string(kLeanNote));
      plan.loadout_notes.emplace_back(kLeanNote);
    }
  }
  if (body.place) {
    const auto place = std::string(text::trim(*body.place));
    if (place != "tab" && place != "right" && place != "down")
      co_return std::unexpected(fail_start(400, "'" + *body.place + "' is not a place for a seat — tab, right or down"));
  }
  if (!plan.project && trimmed_start(body.loadout))
    co_return std::unexpected(
        fail_start(400, "a loadout writes the seat's files under the project — name a projectId too"));
  // A role's charter and per-spawn instructions are written into the
  // project's files for the seat.
  if (!plan.project && (plan.role || body.instructions))
    co_return std::unexpected(fail_start(
        400, "a role or per-spawn instructions compose files under the project — name a projectId too"));
  plan.loadout = trimmed_start(body.loadout);
  // Nothing of a loadout is written for a name that is running.
  if (plan.project && plan.loadout && find_live(plan.name))
    co_return std::unexpected(
        fail_start(409, "agent '" + plan.name + "' is already running — stop it first (or pick another name)"));
  plan.timeout_ms = body.timeout_ms.value_or(30000);
  plan.view = plan.project ? trimmed_start(body.view) : std::nullopt;
  plan.task = trimmed_start(body.task);
  co_return plan;
}

// What the blocking pool composes and launches from.
struct Composing {
  std::shared_ptr<state::ControlPlaneState> st;
  StartPlan plan;
  std::string coordinator;
  std::map<std::string, std::string> env;
  std::optional<grants::Caller> grant_caller;
  std::optional<std::vector<std::string>> toolsets;
  std::optional<std::string> instructions, view_item;
  ViewContext view_context;
  std::optional<ResumeSession> resume;
  std::optional<agent_worktree::WorktreeInfo> worktree;
  std::optional<SeatTask> task_link;
  std::optional<SeatParallel> parallel;
};

// environment: what the seat's terminal gets, and the grant the seat's own
// grant narrows from: the request's own grant, whatever asAgent says; for
// the owner, the live grant of asAgent.
Composing composing_of(const SeatStarter& who, const StartAgentBody& body, const StartPlan& plan,
                       std::map<std::string, std::string> env,
                       const std::optional<agent_worktree::WorktreeInfo>& worktree) {
  Composing c;
  c.st = who.state;
  c.plan = plan;
  c.coordinator = who.coordinator;
  c.env = std::move(env);
  for (const auto& [key, v] : body.spawn_env) c.env[key] = v;
  if (who.grant_id) c.grant_caller = grants::Caller{std::nullopt, std::nullopt, *who.grant_id};
  if (!c.grant_caller && body.as_agent) c.grant_caller = grants::Caller{*body.as_agent, std::nullopt, std::nullopt};
  c.toolsets = body.grant_toolsets;
  c.instructions = body.instructions;
  c.view_item = body.view_item;
  c.view_context = who.view_context;
  c.resume = body.resume_session;
  c.worktree = worktree;
  c.task_link = body.task_link;
  c.parallel = body.parallel;
  return c;
}

// What the pool's part of a start gives back.
struct Launched {
  std::optional<seat_grants::SeatGrant> grant;
  Result<SeatEntry, std::string> seat = std::unexpected(std::string());
  std::optional<http::Response> refused;
  std::string cwd;
  std::optional<agent_mail::Worker> worker;  // a seat of a project works for its coordinator
  std::optional<std::string> worker_error;
  std::vector<std::string> args;  // as started
  std::optional<loadouts::LaunchPlan> loadout;
  session_start::SessionStart first_run;
  std::optional<materialize::Materialized> materialized;
  std::optional<std::string> session_id;
  bool in_project_folder = false;
  agent_tokens::AgentLaunchEnv vault;  // the seat's OpenBao token, when the vault issues one
  json::Value parallel;        // the fence it started behind, or null
};

// The pool's working state between its steps.
struct Composition {
  SeatSpawnRequest req;
  std::optional<agent_mail::Worker> worker;
  std::string context;  // the session's own section of the instructions
  std::optional<SeatParallel> job_parallel;  // an orchestration job's seat
};

// grant: the basis the seat's own grant narrows from; none for the owner's start.
Step<std::optional<grants::Resolved>> grant_basis(const Composing& c) {
  auto basis = grants::resolve_grant(c.grant_caller, std::nullopt, c.plan.project);
  if (!basis) return std::unexpected(fail_start(403, basis.error().message));
  return std::move(*basis);
}

// The working folder: the worktree, else the project's, else the root.
Step<std::string> working_folder(const Composing& c) {
  if (c.worktree) return c.worktree->folder.string();
  if (c.plan.project) {
    auto dir = api::project_workdir(c.st->root, *c.plan.project, false);
    if (!dir) return std::unexpected(fail_start(std::move(dir.error())));
    return dir->string();
  }
  return c.st->root.string();
}

SeatSpawnRequest spawn_request_of(const Composing& c, const std::string& cwd) {
  SeatSpawnRequest req;
  req.name = c.plan.name;
  req.agent = c.plan.program.kind;
  req.program = c.plan.program.program;
  req.args = c.plan.program.args;
  req.cwd = cwd;
  req.project = c.plan.project;
  if (c.worktree) req.worktree = c.worktree->name;
  req.profile = c.plan.profile;
  req.env = c.env;
  req.view = c.plan.view;
  return req;
}

// loadout: the program's switches, files and variables.
Step<void> apply_loadout(const Composing& c, Composition& k, Launched& out) {
  if (!c.plan.loadout) return {};
  auto plan = loadouts::apply(c.st->root, {c.plan.name, c.plan.program.kind, c.plan.loadout, c.plan.project},
                              k.req.args, out.cwd);
  if (!plan) return std::unexpected(fail_start(api::from_text(plan.error())));
  for (const auto& [key, v] : plan->outcome.env) k.req.env[key] = v;
  auto& notes = plan->outcome.notes;
  notes.insert(notes.begin(), c.plan.loadout_notes.begin(), c.plan.loadout_notes.end());
  out.loadout = std::move(*plan);
  return {};
}

// A reviewing role's seat may not edit: its hooks say so (REZ_GUARD_ACCESS)
// and the guards hold it to that whatever its headers say.
bool read_only_role(const std::optional<agent_roles::Role>& role) {
  const auto entry = role ? agent_roles::builtin_entry(*role) : std::nullopt;
  return entry && entry->read_only;
}

void guard_role(const Composing& c, Composition& k) {
  if (read_only_role(c.plan.role)) k.req.env["REZ_GUARD_ACCESS"] = "read-only";
  // Its command line keeps Claude Code from editing and from the write-side git tools.
  (void)role_meta::restrict_git_tools(c.plan.role ? &*c.plan.role : nullptr, c.plan.program.kind, k.req.args);
}

// The session's context: the view's brief, then the worker's record,
// stamped when the seat is composed and noted in the project's agent mail
// once it has launched; its brief (who it is, who started it, where it
// works, how it reports) joins the context.
void compose_context(const Composing& c, Composition& k, const std::string& cwd) {
  const auto& project = c.plan.project;
  if (project && c.plan.view && c.view_context)
    k.context = c.view_context(c.st->root, *project, *c.plan.view, c.view_item);
  if (!project) return;
  k.worker = agent_mail::Worker{.name = c.plan.name,
                                .coordinator = c.coordinator,
                                .cwd = cwd,
                                .started_at = time::now_rfc3339(),
                                .state = "running"};
  k.context = k.context.empty() ? agent_mail::where_you_are(*k.worker)
                                : k.context + "\n" + agent_mail::address_text(*k.worker);
}

// materialise: the seat's files in its project (MCP configuration, skills,
// instructions) and the conversation its command line names.
Step<void> materialise(const Composing& c, Composition& k, Launched& out) {
  // The person's look and input for the agents, and the agent's own settings
  // of the terminal-agents file: Claude Code's --settings, Codex's -c pairs.
  {
    const auto [intents, dark] = agent_ui::launch_intents(c.st->root, c.plan.project);
    const auto own = agent_ui::agent_settings_overrides();
    const auto it = own.find(c.plan.program.kind);
    agent_ui::apply_to_launch(c.plan.program.kind, k.req.args, intents, dark, it == own.end() ? nullptr : &it->second);
  }
  if (!c.plan.project) return {};
  const auto& root = c.st->root;
  materialize::MaterializeRequest m;
  m.root = root;
  m.project_id = *c.plan.project;
  m.workdir = out.cwd;
  m.agent = c.plan.name;
  // The per-spawn instructions end with the note on the files that stay
  // Markdown in this folder.
  m.instructions = c.instructions.value_or("");
  if (c.plan.role) m.role = materialize::role_of(*c.plan.role);
  // A role that names the format its seat writes stands above the project's.
  const auto role_format = m.role && m.role->doc_format ? doc_format::parse_format(*m.role->doc_format)
                                                        : doc_format::Unset;
  const auto format = doc_format::resolve_for_root(root, *c.plan.project, role_format).format;
  if (auto note = doc_format::agent_note(out.cwd, format))
    m.instructions += (m.instructions.empty() ? "" : "\n\n") + *note;
  m.task = !k.context.empty() ? std::optional<std::string>(k.context) : c.plan.task;
  if (out.loadout && out.loadout->loadout) {
    const auto& l = *out.loadout->loadout;
    m.loadout = materialize::LoadoutSelection{l.mcp, l.rez_toolsets, l.isolation == loadouts::Isolation::Lean};
  }
  auto made = materialize::materialize_seat(m);
  if (!made) return std::unexpected(fail_start(api::from_text(made.error())));
  auto session = seat_session(c.plan.program.kind, k.req.args, made->instructions_file, made->mcp_config, c.resume,
                              [] { return new_uuid_v4(); });
  if (!session) return std::unexpected(fail_start(400, session.error()));
  out.session_id = session->id;
  if (k.worker) k.worker->session_id = session->id;
  if (session->warning) made->warnings.push_back(*session->warning);
  // An Antigravity seat finds its skills and servers in the files agy reads.
  if (c.plan.program.kind == "antigravity")
    if (auto agy = materialize::agy::prepare_at_start(root, *c.plan.project, out.cwd, {root}))
      for (auto& w : agy->warnings) made->warnings.push_back(std::move(w));
  k.req.env["REZ_DOC_FORMAT"] = made->markdown ? "md" : "mdx";
  out.materialized = std::move(*made);
  return {};
}

// The seat's own grant, narrowed from the basis. A refused grant starts
// nothing: never the owner's credential instead.
Step<void> mint_seat_grant(const Composing& c, const std::optional<grants::Resolved>& basis, Composition& k,
                           Launched& out) {
  if (!basis) return {};
  auto minted = seat_grants::mint(basis->grant, c.toolsets, c.plan.name, c.plan.project, false);
  if (!minted) return std::unexpected(fail_start(403, minted.error().message));
  seat_grants::grant_env(k.req.env, *minted);
  out.grant = std::move(*minted);
  return {};
}

// vault: OpenBao's tokens go by the agent's name, so a new one would take
// the place of a live seat's of the same name.
Step<void> issue_vault_token(const Composing& c, Composition& k, Launched& out) {
  const auto& name = c.plan.name;
  if (agent_tokens::backend_is_openbao() && find_live(name)) {
    if (out.grant) seat_grants::revoke_unstarted(*out.grant);
    out.grant.reset();
    return std::unexpected(
        fail_start(409, "agent '" + name + "' is already running — stop it first (or pick another name)"));
  }
  try {
    static const std::map<std::string, std::string> none;
    // A live seat of this name keeps its gateway tokens; the start is
    // refused further on.
    out.vault = agent_tokens::agent_launch_env(c.st->root, c.plan.project, name,
                                               out.materialized ? out.materialized->vault_refs : none,
                                               [](std::string_view n) { return find_live(n).has_value(); });
    k.req.gateway_given = true;
  } catch (...) {
    out.vault = agent_tokens::AgentLaunchEnv{};
    out.vault.warnings.emplace_back("the vault step of this spawn panicked: " + fault::caught("vault"));
  }
  for (const auto& [key, v] : out.vault.env) k.req.env[key] = v;
  return {};
}

// What the seat's terminal keeps: its coordinator, view and worktree, the
// task it works on (its status lists it, and agent mail reads it) and, for
// a seat under a grant of its own, what that grant reaches and the agent
// it works for (the grant's id stays in the seat's entry).
seat_record::SeatMeta seat_meta_of(const Composing& c, const Launched& out) {
  seat_record::SeatMeta meta;
  meta.name = c.plan.name;
  meta.coordinator = c.coordinator;
  meta.view = c.plan.view;
  if (c.worktree) meta.worktree_name = c.worktree->name;
  if (c.task_link) meta.task = seat_record::SeatTask{c.task_link->id, c.task_link->project};
  if (c.plan.role) meta.role = c.plan.role->id;
  meta.loadout = c.plan.loadout;
  meta.tier = c.plan.tier;
  if (out.grant) {
    const auto& g = out.grant->grant;
    meta.grant = seat_record::GrantScope{g.toolsets, g.projects, g.agent};
    meta.for_agent = g.agent;
  }
  return meta;
}

// The program's own first-run questions, answered where the person allows.
void prepare_first_run(const Composing& c, Composition& k, Launched& out) {
  const auto& root = c.st->root;
  session_start::SessionStartSpec first;
  first.program = c.plan.program.program;
  first.kind_hint = c.plan.program.kind;
  first.env = k.req.env;
  first.roots = {root};
  first.folder = materialize::session_folder(c.plan.project, out.cwd);
  first.workspace_folder = root;
  out.in_project_folder = first.folder.has_value();
  out.first_run = session_start::prepare(first, k.req.args);
  if (!out.first_run.settings.empty())
    logs::info_with_details("session-start", "agent '" + c.plan.name +
                                                 "': " + json::write(session_start::summary_json(out.first_run)));
}

// A Claude seat starts behind its parallel-work fence: the one its starter
// chose or its orchestration job's, else an orchestrator's seats only, else
// a lean loadout's one seat alone; any other seat has none.
Step<void> fence_parallel_work(const Composing& c, Composition& k, Launched& out) {
  if (c.plan.program.kind != "claude") return {};
  std::optional<SeatParallel> config = c.parallel ? c.parallel : k.job_parallel;
  if (!config)
    config = seat_parallel::config_from_request(c.plan.role ? std::optional(c.plan.role->id) : std::nullopt);
  if (!config && out.loadout && out.loadout->loadout && out.loadout->loadout->isolation == loadouts::Isolation::Lean)
    config = seat_parallel::config_default();
  if (!config) return {};
  auto fence = seat_parallel::run(k.req.args, k.req.env, materialize::session_folder(c.plan.project, out.cwd), *config);
  if (!fence) return std::unexpected(fail_start(500, "the seat's parallel settings could not be composed: " + fence.error().message));
  out.parallel = seat_parallel::report(*config, *fence);
  return {};
}

// launch: the terminal, then what the seat was given goes back when it
// does not start; a started seat's worker is noted (its task is put under
// way only once the seat has stayed up, after the settle).
Step<void> launch_terminal(const Composing& c, Composition& k, Launched& out) {
  const auto& name = c.plan.name;
  k.req.seat_meta = seat_meta_of(c, out);
  if (out.grant) k.req.grant_id = out.grant->grant.id;
  prepare_first_run(c, k, out);
  if (auto fenced = fence_parallel_work(c, k, out); !fenced) {
    if (out.grant) seat_grants::revoke_unstarted(*out.grant);
    return fenced;
  }
  // A batch-script program runs through cmd.exe, whose command line cannot
  // carry every argument: its inline values go into the seat's launch
  // folder. Any other program is started as it is.
  auto carried = launcher_args(c.st->root, name, k.req.program, k.req.args, k.req.env);
  if (!carried) {
    if (out.grant) seat_grants::revoke_unstarted(*out.grant);
    return std::unexpected(fail_start(400, "agent_args: '" + name + "' cannot be started through " +
                                               k.req.program + ": " + carried.error()));
  }
  k.req.args = std::move(*carried);
  out.args = k.req.args;
  k.req.session_id = out.session_id;
  out.seat = spawn_seat(std::move(k.req));
  if (!out.seat) {
    (void)agent_tokens::revoke_for_agent(name);  // its failure is in the log
    if (out.grant) seat_grants::revoke_unstarted(*out.grant);
  }
  // What the guards know of the name is this start's: a seat of the name
  // started before under a reviewing role is no longer held by it.
  if (out.seat) guards::mark_read_only(name, read_only_role(c.plan.role));
  if (out.seat && k.worker) {
    if (auto noted = agent_mail::note_worker(c.st->root, *c.plan.project, *k.worker); !noted) {
      std::fprintf(stderr, "[agent-mail] could not note worker '%s': %s\n", name.c_str(),
                   noted.error().message.c_str());
      std::fflush(stderr);
      out.worker_error = noted.error().message;
    }
    out.worker = std::move(k.worker);
  }
  return {};
}

// The pool's part of a start, as a list of steps.
Step<void> compose_steps(const Composing& c, Launched& out) {
  auto basis = grant_basis(c);
  if (!basis) return std::unexpected(std::move(basis.error()));
  auto cwd = working_folder(c);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  out.cwd = *cwd;
  Composition k;
  k.req = spawn_request_of(c, out.cwd);
  // An orchestration job's seat carries the job's arguments, its launch
  // variables and its parallel settings.
  if (auto job = orchestration_seat(c.plan.name)) {
    k.req.args.insert(k.req.args.end(), job->args.begin(), job->args.end());
    for (auto& [key, v] : job->env) k.req.env[key] = std::move(v);
    k.job_parallel = std::move(job->parallel);
  }
  if (auto done = apply_loadout(c, k, out); !done) return done;
  guard_role(c, k);
  // A Claude seat of a project reports its status through the system's hook.
  if (c.plan.project && c.plan.program.kind == "claude") (void)hooks::ensure_project_hook(out.cwd);
  compose_context(c, k, out.cwd);
  if (auto done = materialise(c, k, out); !done) return done;
  if (auto done = mint_seat_grant(c, *basis, k, out); !done) return done;
  if (auto done = issue_vault_token(c, k, out); !done) return done;
  return launch_terminal(c, k, out);
}

Launched compose_seat(const Composing& c) {
  Launched out;
  if (auto done = compose_steps(c, out); !done) out.refused = std::move(done.error());
  return out;
}

// The window shows a seat that reports to a coordinator as a background
// tab; a view's own seat already has its place in that view, and a resumed
// conversation already has one.
void show_in_window(const Composing& c, const Launched& launched) {
  if (!c.plan.project || c.plan.view || c.resume) return;
  SeatTabOpen open;
  open.project_id = *c.plan.project;
  if (c.worktree) open.worktree = c.worktree->folder.string();
  open.spec.agent = c.plan.name;
  open.spec.label = c.plan.name;
  open.spec.coordinator = c.coordinator;
  open.spec.for_agent = launched.grant ? json::Value(launched.grant->grant.agent) : json::Value(nullptr);
  open.request_id = ids::time_counter_id();
  paths::post_blocking([p = json::to_value(open)] { daemon::deliver_to_desktop("center-tab://open", p); });
}

// How the seat stands once it has settled.
struct Settled {
  json::Value agent;
  std::string status;
  json::Value screen;
  std::optional<start_dialog::Recognised> dialog;
  std::optional<std::string> start_error;
  bool prompt_sent = false;
  std::optional<std::string> prompt_error;
};

// A known first-run question on the screen: the task is not typed.
std::optional<start_dialog::Recognised> first_run_dialog(const StartPlan& plan, const Launched& launched,
                                                         const json::Value& screen) {
  const auto kind = start_dialog::code_program_kind(plan.program.program);
  if (!kind || !screen.is_object()) return std::nullopt;
  const auto* text = screen.find("text");
  if (!text || !text->is_string()) return std::nullopt;
  start_dialog::SessionStartRecord rec;
  rec.settings = launched.first_run.settings;
  rec.notes = launched.first_run.notes;
  if (launched.first_run.trust) rec.trust = static_cast<std::uint8_t>(*launched.first_run.trust);
  if (launched.first_run.api_key) rec.api_key = static_cast<std::uint8_t>(*launched.first_run.api_key);
  auto dialog = start_dialog::recognise(*kind, text->as_string(), rec, launched.in_project_folder, plan.name);
  if (dialog) {
    auto part = [&](const char* k) {
      const auto* v = dialog->dialog.find(k);
      return v && v->is_string() ? v->as_string() : std::string("-");
    };
    logs::info_with_details("session-start", "agent '" + plan.name + "' stopped on " + part("id") +
                                                 " (answered by " + part("answeredBy") + "): " + part("why"));
  }
  return dialog;
}

// settle: the wait until the agent is idle, done or blocked; a seat that
// ended as it started gives back what it was given. Then the screen of a
// seat that is not plainly ready, and the task typed into a ready one.
api::Async<Step<Settled>> settle(const SeatStarter& who, const StartPlan& plan, const SeatEntry& seat,
                                 const Launched& launched) {
  const auto& name = plan.name;
  std::vector<std::string> settled{std::string("idle"), std::string("done"), std::string("blocked")};
  auto waiting = wait_for_agent(name, std::move(settled), plan.timeout_ms, who.gone);
  auto waited = co_await waiting;
  if (!waited && waited.error().starts_with("agent_not_found")) {
    const auto text = read_screen_text(seat, "detection", std::nullopt);
    auto revoking = api::on_pool([name, g = launched.grant] {
      (void)agent_tokens::revoke_for_agent(name);  // its failure is in the log
      if (g) seat_grants::revoke_unstarted(*g);
    });
    (void)co_await revoking;
    co_return std::unexpected(
        fail_start(502, "agent_failed: '" + name + "' ended as it started: " + last_lines(text, 15)));
  }
  Settled s;
  if (!waited && waited.error().starts_with("timeout")) s.start_error = "agent_not_ready: " + waited.error();
  if (waited && waited->is_object())
    if (const auto* a = waited->find("agent")) s.agent = *a;
  if (s.agent.is_null())
    if (auto found = find_status(name)) s.agent = *found;
  s.status = s.agent.is_null() ? "unknown" : state_of(s.agent);
  if (s.status == "blocked" || s.status == "unknown")
    if (auto shown = screen_answer(seat, "detection", 60)) s.screen = *shown;
  s.dialog = first_run_dialog(plan, launched, s.screen);
  if (plan.task && !s.dialog && (s.status == "idle" || s.status == "done")) {
    auto typing = prompt_agent(name, *plan.task, std::nullopt, 10000, who.gone);
    auto typed = co_await typing;
    if (typed)
      s.prompt_sent = true;
    else
      s.prompt_error = typed.error();
  }
  co_return s;
}

// What the caller does next with the seat as it stands.
std::string next_text(const Settled& s) {
  if (s.dialog) return s.dialog->message;
  if (s.status == "blocked")
    return "It is waiting on a dialog Rez does not know. Read `screen` first. A question about the person's account, "
           "a folder or permissions is theirs to answer: tell them. A routine confirmation can be answered with POST "
           "/api/agents/{name}/keys {\"keys\":[...]}, naming the keys by what `screen` shows highlighted (enter alone "
           "takes the highlighted option, which can be \"No, exit\"), then wait until idle.";
  if (s.status == "unknown")
    return "Rez cannot classify what is in the pane yet. Read `screen`, or read the pane again in a moment — "
           "`unknown` is not proof of anything.";
  if (s.prompt_sent)
    return "Working on the task. Follow it with POST /api/agents/{name}/wait, and read the answer from /output.";
  return "Ready. Send it work with POST /api/agents/{name}/prompt.";
}

// answer: the seat as started and as it stands. Names only: the loadout's
// settings and environment values stay out of it. Who the seat reports to
// and how its work stands is the agent mail's whole record (GET
// .../agent-mail lists it).
SeatStartAnswer answer_of(const Composing& c, const SeatEntry& seat, const Launched& launched, Settled s) {
  SeatStartAnswer a;
  a.agent = std::move(s.agent);
  a.pane = {seat.terminal_id, seat.terminal_id};
  a.name = c.plan.name;
  a.profile = c.plan.profile;
  if (c.plan.role) a.role = c.plan.role->id;
  a.tier = c.plan.tier;
  if (launched.loadout) a.loadout = loadouts::reply_json(*launched.loadout, c.plan.program.kind);
  a.parallel = launched.parallel;
  a.kind = c.plan.program.kind;
  a.args = launched.args;
  a.cwd = seat.cwd;
  a.status = s.status;
  a.blocked = s.status == "blocked";
  a.session_id = launched.session_id;
  const auto& first_run = launched.first_run;
  if (first_run.trust) a.trust = std::string(agent_trust::outcome_text(*first_run.trust));
  if (first_run.program) a.session_start = session_start::summary_json(first_run);
  if (const auto& w = c.worktree) a.worktree = SeatWorktree{w->name, w->folder.string(), w->branch, w->created};
  if (launched.worker && !launched.worker_error)
    a.worker = SeatWorker{launched.worker->coordinator, launched.worker->state};
  a.worker_error = launched.worker_error;
  if (launched.materialized) a.materialized = launched.materialized->reply_json();
  if (launched.grant) a.grant = seat_grants::grant_json(*launched.grant);
  a.vault = launched.vault.reply_json();
  a.prompt_sent = s.prompt_sent;
  a.prompt_error = s.prompt_error;
  a.start_error = s.start_error;
  a.screen = std::move(s.screen);
  a.next = next_text(s);
  if (s.dialog) a.dialog = std::move(s.dialog->dialog);
  return a;
}

// The start itself, in the prepared worktree when there is one. Each step
// is named, not a temporary of its co_await: the compiler destroys such
// temporaries twice.
api::Async<http::Response> launch_seat(SeatStarter who, StartAgentBody body,
                                       std::optional<agent_worktree::WorktreeInfo> worktree) {
  auto checking = check_start(who, body);
  auto plan = co_await checking;
  if (!plan) co_return std::move(plan.error());
  auto composing = agent_env_job(plan->project, plan->name, plan->view);
  auto env = co_await composing;
  const Composing c = composing_of(who, body, *plan, std::move(env), worktree);
  auto launching = api::on_pool([c] { return compose_seat(c); });
  auto launched = co_await launching;
  if (!launched) co_return fail_start(api::internal_error(launched.error()));
  if (launched->refused) co_return std::move(*launched->refused);
  if (!launched->seat) {
    const auto& why = launched->seat.error();
    co_return fail_start(why.find("already running") != std::string::npos ? 409 : 502, why);
  }
  const SeatEntry seat = *launched->seat;
  // The supervisor watches every seat a project starts.
  std::optional<seat_supervisor::StartFacts> facts;
  if (c.plan.project) {
    seat_supervisor::StartFacts f;
    f.name = c.plan.name;
    f.project = *c.plan.project;
    f.profile = c.plan.profile;
    f.kind = c.plan.program.kind;
    if (c.plan.role) f.role = c.plan.role->id;
    f.coordinator = c.coordinator;
    if (c.worktree) f.worktree = c.worktree->name;
    f.loadout = body.loadout;
    f.tier = body.tier;
    f.session_id = launched->session_id;
    f.task = body.task;
    if (body.task_link) f.task_ref = seat_supervisor::SeatTask{body.task_link->id, body.task_link->project};
    if (body.grant_toolsets) f.grant_toolsets = *body.grant_toolsets;
    if (launched->grant) f.grant_id = launched->grant->grant.id;
    if (who.grant_id) f.grant_parent = *who.grant_id;
    facts = std::move(f);
  }
  {
    // Its memory limits for its role hold the seat where no systemd scope
    // does; then the record names the unit it runs in.
    std::optional<std::string> role;
    if (c.plan.role) role = c.plan.role->id;
    auto registering = api::on_pool([facts, role, name = c.plan.name, terminal = seat.terminal_id]() mutable {
      std::uint32_t pid = 0;
      if (auto info = pty::terminal_info(terminal)) pid = info->pid;
      (void)seat_supervisor::hold_seat(name, role, pid);
      if (facts) {
        facts->pid = pid;
        seat_supervisor::register_seat(*facts);
      }
    });
    (void)co_await registering;
  }
  show_in_window(c, *launched);
  auto settling = settle(who, c.plan, seat, *launched);
  auto settled = co_await settling;
  if (!settled) co_return std::move(settled.error());
  // The seat stayed up: its task is under way now, unless the caller has
  // its own check of the seat to make first and moves the task itself.
  if (c.task_link && !who.moves_task_itself) {
    auto marking = api::on_pool([root = c.st->root, t = *c.task_link] { (void)mark_task_doing(root, t); });
    (void)co_await marking;
  }
  co_return http::Response::json_text(200, json::to_json(answer_of(c, seat, *launched, std::move(*settled))));
}

}  // namespace

Result<std::string> held_for_start(const std::filesystem::path& root, const std::string& profile) {
  if (!above_lowest_level(profile)) return profile;
  auto loaded = config::load_workspace(config::store_for(root));
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return held_profile(profile, *loaded);
}

api::Async<http::Response> start_seat(SeatStarter who, StartAgentBody body) {
  // A worktree of its own: the named one, else one named after the agent
  // when it is to be isolated. The start that travels on asks for none.
  std::optional<agent_worktree::Request> asked;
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
    if (!grant) co_return fail_start(api::internal_error(grant.error()));
    if (*grant && !agent_grants::holds_every_project(**grant)) {
      if ((*grant)->projects.size() != 1) co_return fail_start(400, "name one of this agent's projects");
      body.project_id = (*grant)->projects.front();
    }
  }
  // The task the seat is to work on, checked before anything is made for it.
  body.task_link.reset();
  if (trimmed_start(body.task_id) || trimmed_start(body.task_project)) {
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
  if (auto bad = check_agent_name(body.name)) co_return fail_start(api::from_text(*bad));
  const auto project = trimmed_start(body.project_id);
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
  auto starting = launch_seat(std::move(who), std::move(body), info);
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
  co_return answer;
}

namespace {
std::atomic<OrchestrationLookup> g_orchestration_lookup{nullptr};
}  // namespace

void set_orchestration_lookup(OrchestrationLookup lookup) {
  g_orchestration_lookup.store(lookup, std::memory_order_release);
}

std::optional<OrchestrationSeat> orchestration_seat(std::string_view seat) {
  if (!seat.starts_with("orc-")) return std::nullopt;
  const auto lookup = g_orchestration_lookup.load(std::memory_order_acquire);
  return lookup ? lookup(seat) : std::nullopt;
}

}  // namespace rez::seats

REZ_JSON_RECORD(rez::seats::StartAgentBody);
