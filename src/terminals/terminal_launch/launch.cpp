/*
 * Turns a terminal request into a complete spawn spec and keeps a record of launches by terminal
 * id. compose checks the id, then takes one route, a run script, an install ticket, an SSH profile
 * or an ordinary profile, and each route fills the same Launch. A shared tail then adds size, tab
 * variables, resume arguments, the prompt and the placement, so its steps rely on the program and
 * folder the route set. Other parts plug in through atomic function pointers set at run time. The
 * table behind remember, forget and launched is shared between threads under one mutex.
 */
#include "terminals/terminal_launch/launch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "service/logs/logs.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "terminals/agent_model/configured_model.hpp"
#include "project/project_store/project.hpp"
#include "files/run_scripts/discover.hpp"
#include "files/run_scripts/launch.hpp"
#include "project/scaffold/script.hpp"
#include "project/targets/view.hpp"
#include "terminals/hook_channel/registry.hpp"
#include "terminals/shell_install/tickets.hpp"
#include "terminals/shell_pref/shell_pref.hpp"
#include "terminals/shells/lookup.hpp"
#include "terminals/shells/shells.hpp"
#include "project/spaces/resolution.hpp"
#include "terminals/terminal_control/project_folder.hpp"

namespace rez::terminal_launch {

namespace fs = std::filesystem;

const json::Record<SpawnRequest>& SpawnRequest::json_record() {
  using R = SpawnRequest;
  // Built once, on first use. The quoted names are the keys of the JSON form, so renaming a member
  // is free but changing a string breaks the senders.
  static const auto r = json::record<R>(
      "SpawnRequest", json::field("id", &R::id), json::field("profile", &R::profile), json::field("cols", &R::cols),
      json::field("rows", &R::rows), json::field("projectId", &R::project_id), json::field("worktree", &R::worktree),
      json::field("tabId", &R::tab_id), json::field("resumeSessionId", &R::resume_session_id),
      json::field("forkSession", &R::fork_session).defaulted(), json::field("script", &R::script),
      json::field("initialPrompt", &R::initial_prompt), json::field("cwd", &R::cwd), json::field("slot", &R::slot));
  return r;
}

namespace {

// Blank text counts as absent: "  x " gives "x" and "   " gives none. Callers can then treat a
// present value as non-empty.
std::optional<std::string> trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t(text::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

// Plain ASCII ranges, whatever the locale; bytes of a multi-byte UTF-8 character do not pass.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// stat follows links, so a link to a folder counts as one.
bool is_folder(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Counted in characters, not bytes, after NULs have been removed.
constexpr std::size_t kPromptLimit = 8000;

// Each is stored with release and loaded with acquire, and null means that nothing is plugged in.
// compose then skips the step, except for SSH profiles, where null refuses the launch.
std::atomic<SessionStartHook> g_session_start{nullptr};
std::atomic<ScriptEnv> g_script_template_env{nullptr};
std::atomic<ScriptEnv> g_script_further_env{nullptr};
std::atomic<SshProfileLaunch> g_ssh_profile_launch{nullptr};
std::atomic<TestWorkerLimit> g_test_worker_limit{nullptr};

// The folder `given` names below `base`, links resolved, that stays inside
// it; else the sentence.
Result<std::string, std::string> confined(const fs::path& base, const std::string& given) {
  std::error_code ec;
  // weakly_canonical resolves links and dot-dot parts but accepts a tail that does not exist, so a
  // caller that needs a real folder must check for it separately.
  const fs::path root = fs::weakly_canonical(base, ec);
  if (ec) return std::unexpected("cwd '" + given + "' is not a directory");
  const fs::path p(given);
  // A relative path is taken from the base, an absolute one as given; both go through the same
  // test below.
  const fs::path full = fs::weakly_canonical(p.is_absolute() ? p : root / p, ec);
  if (ec) return std::unexpected("cwd '" + given + "' is not a directory");
  // Tested on the resolved paths, so with base /p the text a/../../q becomes /q and is refused, as
  // is a link that leads out of the base.
  if (!paths::is_within(full, root))
    return std::unexpected("cwd '" + given + "' lies outside " + root.string() + ", the folder it must stay inside");
  return full.string();
}

// The project's folder the launch starts in: the worktree when it is a
// folder of its own (the restore names it by its path), else the
// project's working folder.
std::optional<std::string> project_folder(const Context& cx, const std::optional<std::string>& project,
                                          const std::optional<std::string>& worktree) {
  if (!project) return std::nullopt;
  if (worktree && fs::path(*worktree).is_absolute()) {
    if (is_folder(*worktree)) return *worktree;
    // A worktree named by its path but gone gives none, so the launch does not quietly start in
    // the project's main folder instead.
    return std::nullopt;
  }
  if (auto f = terminal_control::resolve_project_folder(cx.root, project, worktree)) return f;
  const fs::path own = cx.root / *project;
  // The last resort, root/project, applies only without a worktree and only to a name without a
  // slash.
  if (!worktree && project->find('/') == std::string::npos && is_folder(own.string())) return own.string();
  return std::nullopt;
}


// The detected shell a level chose for the project's terminals; none for
// no project, a reserved scope, or no choice ("auto").
const shell_pref::Shell* project_shell(const Context& cx, const std::optional<std::string>& project) {
  if (!project || *project == "__settings__" || *project == "__global__") return nullptr;
  const auto machine = shells::detected();
  if (!machine) return nullptr;
  // An id that is chosen but not found among the detected shells gives null, the same as no
  // choice.
  const auto id = spaces_resolve::chosen_shell(cx.root, *project, *shells::lookup_over(machine));
  return id ? machine->find(*id) : nullptr;
}

}  // namespace

Result<std::vector<std::string>> script_command(const Context& cx, const std::optional<std::string>& project,
                                                const run_scripts::RunScript& run, const fs::path& repository,
                                                std::map<std::string, std::string>& env) {
  // An authored entry written for a shell of its own runs in that shell, as
  // this machine has it; one composed as a shell line that names none runs
  // in the shell chosen for the project, when a level chose one (else the
  // shell line as composed).
  if (!run.entry || run.argv.empty()) return run.argv;
  const auto machine = shells::detected();  // keeps the shell found alive
  const shell_pref::Shell* sh = nullptr;
  // A script that names its shell is written in that shell's syntax, so a missing shell is an
  // error here. A missing project shell, in the other branch, only means that the composed argv is
  // kept.
  if (run.entry->shell) {
    sh = machine ? machine->find(*run.entry->shell) : nullptr;
    if (!sh)
      return std::unexpected(Error{"script '" + run.id + "' is written for " + shell_pref::display_name(*run.entry->shell) +
                                   ", which is not installed here (Settings > Terminal > Shells lists what is)"});
  } else if (run.shell) {
    sh = project_shell(cx, project);
  }
  if (!sh) return run.argv;
  const run_scripts::ShellSpec spec{sh->id, sh->label, sh->program, sh->args, sh->env, sh->kind};
  auto composed = run_scripts::shell_launch(*run.entry, repository, spec, run.cwd ? fs::path(*run.cwd) : repository);
  if (!composed) return std::unexpected(composed.error());
  // The shell's own variables replace the launch's where the names match.
  for (auto& [k, v] : composed->env) env[k] = std::move(v);
  // The launch's variables cross into a WSL distribution only where WSLENV
  // names them.
  if (sh->kind == "wsl") {
    std::vector<std::string> names;
    for (const auto& [k, _] : env) names.push_back(k);
    // compose adds these two to the spec only after the script is composed, so they are not in env
    // yet and have to be named by hand.
    names.emplace_back("REZ_TAB_ID");
    names.emplace_back("REZ_PROJECT_ID");
    const auto own = env.find("WSLENV");
    // A WSLENV already set for this launch takes precedence; the service's own is the starting
    // point only when there is none.
    env["WSLENV"] = shells::wslenv(own != env.end() ? std::optional<std::string>(own->second) : env::given("WSLENV"), names);
  }
  return std::move(composed->argv);
}

namespace {

// Fills the spec for a run script. Variables are laid down in a fixed order, and a later step
// replaces an earlier one except where it says otherwise. The caller must already have checked
// that req.script is not blank.
Result<void, std::string> compose_script(const Context& cx, const SpawnRequest& req, Launch& out) {
  const auto project = trimmed(req.project_id);
  if (!project) return std::unexpected(std::string("Run scripts need a repository: no project given"));
  // A project (not a reserved scope) must load: its loader's sentence is
  // the refusal.
  const bool reserved = *project == "__settings__" || *project == "__global__";
  std::optional<project::Project> loaded;
  if (!reserved) {
    auto p = project::get(cx.root, *project);
    if (!p) return std::unexpected(p.error().message);
    loaded = std::move(*p);
  }
  const auto folder = project_folder(cx, project, trimmed(req.worktree));
  // Falls back to the path the project would have even if no folder is there yet, which lets a
  // scaffold run before its folder is made.
  const fs::path repository = folder ? fs::path(*folder) : cx.root / *project;
  const std::string id = *trimmed(req.script);
  // The project's scaffold is a script no discovery lists: the generator's
  // run the scaffold settings composed, or why there is none.
  auto run = [&]() -> Result<run_scripts::RunScript> {
    if (loaded && id.starts_with("scaffold:")) {
      auto scaffold = run_scripts::scaffold_script(cx.root, loaded->meta);
      if (!scaffold) return std::unexpected(scaffold.error());
      // A scaffold id that differs from the one the settings compose now falls through to the
      // ordinary lookup, which decides whether it exists.
      if (scaffold->id == id) return scaffold;
    }
    return run_scripts::resolve(repository, id);
  }();
  if (!run) return std::unexpected(run.error().message);
  // A scaffold starts before its folder may exist: made first, with any
  // missing parents.
  if (run->source == "scaffold" && run->cwd) {
    // An existing folder is not an error for create_directories, so a repeated run passes.
    std::error_code ec;
    fs::create_directories(*run->cwd, ec);
    if (ec) return std::unexpected("create " + *run->cwd + ": " + ec.message());
  }
  if (run->argv.empty()) return std::unexpected("Script " + *trimmed(req.script) + " has no command");
  auto& s = out.spec;
  s.cwd = run->cwd;
  s.label = run->label;
  s.script = trimmed(req.script);
  // The script's variables: the vault's that apply to it, then its own
  // name; a script that tests gets the cap on its parallel workers.
  auto vault = run_scripts::vault_env(*run, run->cwd.value_or(std::string()), *project);
  // A failure in the vault stops the launch instead of starting the script without its variables.
  if (!vault) return std::unexpected(vault.error().message);
  for (auto& [k, v] : *vault) s.env[k] = std::move(v);
  // Then the project's own: its template's bound services, and the further
  // keys of its sign-in where nothing set them yet. The reserved scopes
  // have neither.
  if (!reserved) {
    // Collected anew on each call, so the second hook sees the names that the first one added.
    auto names = [&] {
      std::set<std::string, std::less<>> set;
      for (const auto& [k, _] : s.env) set.insert(k);
      return set;
    };
    // The template's values replace those already set; the further keys below only fill gaps.
    if (const auto hook = g_script_template_env.load(std::memory_order_acquire))
      for (auto& [k, v] : hook(cx.root, *project, names())) s.env[k] = std::move(v);
    if (const auto hook = g_script_further_env.load(std::memory_order_acquire)) {
      // The names are taken before the loop, so the test is against what stood before this hook
      // ran.
      const auto set = names();
      for (auto& [k, v] : hook(cx.root, *project, set))
        if (!set.contains(k)) s.env[k] = std::move(v);
    }
  }
  // Set after the vault and both hooks, so none of them can replace the script's name.
  s.env["REZ_RUN_SCRIPT"] = *s.script;
  if (run->kind == "test")
    if (const auto limit = g_test_worker_limit.load(std::memory_order_acquire))
      for (auto& [k, v] : limit("a run script that tests")) s.env[k] = std::move(v);
  // Last, once every variable is known: the shell the script runs in.
  auto argv = script_command(cx, project, *run, repository, s.env);
  // script_command adds the shell's variables straight into s.env, so an early failure here can
  // leave them there; compose then drops the whole Launch.
  if (!argv) return std::unexpected(argv.error().message);
  if (argv->empty()) return std::unexpected("Script " + *trimmed(req.script) + " has no command");
  s.program = argv->front();
  s.args.assign(argv->begin() + 1, argv->end());
  // Tells compose to skip the session start hook, which is for terminals other than scripts.
  out.is_script = true;
  return {};
}

Result<void, std::string> compose_install(const SpawnRequest& req, Launch& out) {
  // The command is read before the ticket is claimed, so a profile without a valid command fails
  // without using up a claim.
  auto argv = shell_install::ticket_argv(req.profile);
  if (!argv) return std::unexpected(argv.error());
  auto claimed = shell_install::claim_ticket(req.profile);
  if (!claimed) return std::unexpected(claimed.error());
  out.install = true;
  out.install_log = std::move(*claimed);
  auto& s = out.spec;
  s.program = argv->front();
  s.args.assign(argv->begin() + 1, argv->end());
  // An install belongs to no project, so it starts in the home folder.
  s.cwd = paths::home_dir().string();
  s.banner = shell_install::echo_line(*argv);
  return {};
}

// Fills the spec from a terminal profile. The order matters: model arguments come before the spec
// is built from the profile, the project folder comes before the shell is applied, since the
// shell's command depends on it, and a requested cwd comes last, because it is checked against
// that folder. project_dir stays empty when neither a project folder nor a cwd applies.
Result<void, std::string> compose_profile(const Context& cx, const SpawnRequest& req, Launch& out,
                                          std::optional<std::string>& project_dir) {
  auto profile = shells::profile_for_launch(req.profile);
  if (!profile) return std::unexpected(profile.error().message);
  out.agent_kind = profile->agent_kind;
  out.person_drives = profile->manual;
  // The model the person chose for this agent (Settings > Terminal agents),
  // unless the profile's own arguments choose one.
  if (profile->agent_kind && profile->family && profile->builtin)
    if (const auto model = agent_cli::configured_model(cx.root, *profile->family))
      if (agent_cli::append_model_args(profile->args, *profile->family, *model))
        logs::info_with_details("session-start",
                                *profile->family + ": started with model " + *model + " (Settings > Terminal agents)");
  auto spec = shells::spawn_spec_for_profile(*profile, req.cols.value_or(80), req.rows.value_or(24));
  // Only an explicit false turns the integration off; a profile that says nothing keeps the
  // default.
  if (profile->shell_integration && !*profile->shell_integration) spec.no_shell_integration = true;
  if (auto folder = project_folder(cx, req.project_id, req.worktree)) {
    spec.cwd = *folder;
    project_dir = *folder;
  }
  if (req.profile.starts_with("shell:")) {
    const auto machine = shells::detected();
    // The 6 skips "shell:", so "shell:zsh" looks up "zsh". When it is not found, apply_shell does
    // nothing and the spec built from the profile stays.
    apply_shell(spec, machine ? machine->find(std::string_view(req.profile).substr(6)) : nullptr);
  } else if (req.profile == "shell") {
    // The shell chosen for the project, when a level chose one this machine
    // has; else the shell a terminal of the service's own runs: the login
    // shell found on this machine, else /bin/sh.
    if (const shell_pref::Shell* chosen = project_shell(cx, req.project_id)) {
      apply_shell(spec, chosen);
    } else {
      const auto plan = shells::terminal_plan();
      shells::apply_plan(plan, spec, plan.program);
    }
  }
  if (const auto given = trimmed(req.cwd)) {
    fs::path base;
    if (req.project_id && *req.project_id == "__settings__") {
      const auto data = env::given("XDG_DATA_HOME");
      // An empty XDG_DATA_HOME counts as unset, which leads to .local/share under the home folder.
      base = (data && !data->empty() ? fs::path(*data) : paths::home_dir() / ".local" / "share") / "rez-zevireru" /
             "functions";
      std::error_code ec;
      // Made first because the folder check below needs it to exist; a failure here shows up there
      // as a cwd that is not a directory.
      fs::create_directories(base, ec);
    } else if (spec.cwd) {
      // The base is the folder found for the project, so a requested cwd can narrow the start
      // folder but not leave the project.
      base = *spec.cwd;
    } else {
      return std::unexpected(std::string("cwd needs a resolvable project root — no project, or no repository yet"));
    }
    auto inside = confined(base, *given);
    if (!inside) return std::unexpected(inside.error());
    // confined accepts paths that do not exist yet, so existence is checked here.
    if (!is_folder(*inside)) return std::unexpected("cwd '" + *given + "' is not a directory");
    spec.cwd = *inside;
    project_dir = spec.cwd;
  }
  if (spec.program) {
    std::optional<std::string> folder = spec.cwd;
    if (auto extra = shells::claude_git_bash_env(*spec.program, folder)) spec.env[extra->first] = extra->second;
  }
  out.spec = std::move(spec);
  return {};
}

// Adds the arguments that reopen a conversation and records it in out.resumed. Each check refuses
// the launch instead of dropping the id, because a bare start would open a new conversation where
// the old one was expected.
Result<void, std::string> compose_resume(const SpawnRequest& req, const std::string& program, Launch& out) {
  const auto id = trimmed(req.resume_session_id);
  // Without a session id nothing is added, even when forkSession is set.
  if (!id) return {};
  const auto kind = agent_kind_of(program);
  auto& args = out.spec.args;
  // A program of no known kind goes on to the claude path below, where check_resume refuses it.
  if (kind && *kind != "claude") {
    if (*kind == "antigravity" && req.fork_session)
      return std::unexpected(std::string(
          "Antigravity CLI has no fork: its only way back into a conversation is `agy --conversation <id>`, which "
          "continues the same one"));
    auto resume = agent_cli::session_args(*kind, *id);
    if (!resume) return std::unexpected("resumeSessionId '" + *id + "' is not a valid session id");
    // A well-formed id is not enough; the conversation must also be known here, looked up with the
    // launch's folder.
    if (!agent_cli::conversation_known(*kind, *id, out.spec.cwd.value_or("")))
      return std::unexpected("'" + *id + "' is not a conversation of " + *kind +
                             " on this machine — refusing to fall back to a bare " + *kind);
    args.insert(args.end(), resume->begin(), resume->end());
    if (!req.fork_session) out.resumed = Resumed{*kind, *id};
    return {};
  }
  const std::string folder = out.spec.cwd.value_or(paths::home_dir().string());
  if (auto checked = check_resume(program, *id, folder, trimmed(req.tab_id)); !checked)
    return std::unexpected(std::move(checked.error().message));
  args.insert(args.end(), {"--resume", *id});
  // A fork is not recorded as resumed, so compose stores the agent without this conversation's id.
  if (req.fork_session) args.emplace_back("--fork-session");
  else out.resumed = Resumed{"claude", *id};
  return {};
}

}  // namespace

void on_install_end(const std::optional<shell_install::AgentLog>& agent, std::int32_t exit) {
  const std::string ended = "exit " + std::to_string(exit);
  if (!agent) {
    // An installer may have added a shell, so the detected set is read again, whatever the exit
    // status was.
    const auto now = shells::refresh();
    logs::info_with_details("pty", "install ended (" + ended + "); " + std::to_string(now ? now->shells.size() : 0) + " shells now");
    return;
  }
  // Drops the cached PATH, so that the next lookup can find a program the install put in a new
  // folder.
  agent_cli::expire_fresh_path();
  logs::info_with_details("agent-install", agent->agent + ": " + agent->kind + " `" + agent->command + "` ended (" + ended +
                                  "); version before " + agent->before.value_or("none"));
}

// The checks run from cheap to costly: the program, the shape of the id, then the search for the
// conversation. The folder is part of the error text, so pass the one the terminal will really
// start in.
Result<void> check_resume(std::string_view program, std::string_view id, const std::string& folder,
                          const std::optional<std::string>& tab) {
  if (agent_kind_of(program) != std::optional<std::string>("claude"))
    return fail("resumeSessionId is only valid for a profile whose command is claude");
  if (!agent_cli::plain_session_id(id)) return fail("resumeSessionId '" + std::string(id) + "' is not a valid session id");
  if (!conversation_here("claude", id, folder, tab))
    return fail("'" + std::string(id) + "' is not a resumable session for this tab at '" + folder +
                "' — refusing to fall back to a bare claude");
  // A conversation last seen in another folder is only logged, not refused.
  if (auto reported = hooks::latest_for_session(id); reported && reported->cwd != hooks::normal_folder(folder))
    logs::info_with_details("pty", "resume " + std::string(id) + ": on-disk session cwd " + reported->cwd +
                                       " differs from this tab's cwd '" + folder + "' — allowed, Claude resumes by id");
  return {};
}

bool conversation_here(std::string_view kind, std::string_view id, const std::string& folder,
                       const std::optional<std::string>& tab) {
  // For claude, two records from the hooks are tried first: the session bound to this tab in this
  // folder, then any report of the session. Either one is enough; other kinds go straight to the
  // lookup on this machine.
  if (kind == "claude" && agent_cli::plain_session_id(id)) {
    if (tab)
      if (auto bound = hooks::binding(hooks::normal_folder(folder), *tab); bound && bound->session_id == id) return true;
    if (hooks::latest_for_session(id)) return true;
  }
  return agent_cli::conversation_known(kind, id, folder);
}

// Returns the refusal, or none when the id is good. The length is in bytes, and the allowed set is
// ASCII only.
std::optional<std::string> check_terminal_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return std::string("pty id must be 1–128 characters");
  for (char c : id)
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return "invalid pty id: " + std::string(id);
  return std::nullopt;
}

// Stricter than a terminal id: no dot or colon. An empty id would pass, but compose trims first
// and never asks about one.
bool is_tab_id(std::string_view id) {
  return id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

std::optional<std::string> agent_kind_of(std::string_view program) {
  std::string_view name = program;
  if (const auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  if (name == "claude") return std::string("claude");
  if (name == "codex") return std::string("codex");
  if (name == "agy") return std::string("antigravity");
  return std::nullopt;
}

// Null leaves the spec as it is. Otherwise program and arguments are replaced, while variables are
// merged over those present. Set spec.cwd first, as the command is built from it.
void apply_shell(pty::SpawnSpec& spec, const shell_pref::Shell* shell) {
  if (!shell) return;
  const auto plan = shells::command_in(*shell, spec.cwd);
  spec.program = plan.program;
  spec.args = plan.args;
  for (const auto& [k, v] : plan.env) spec.env[k] = v;
}

// The entry point for a request. Any refusal returns before a Launch is handed out, so a caller
// never receives a half-filled one.
Result<Launch> compose(const Context& cx, const SpawnRequest& req) {
  if (auto bad = check_terminal_id(req.id)) return fail(*bad);
  Launch out;
  std::optional<std::string> project_dir;
  // A script takes precedence: when the request also names a profile, that profile is not used to
  // build the command.
  if (trimmed(req.script)) {
    if (auto done = compose_script(cx, req, out); !done) return fail(std::move(done.error()));
  } else if (req.profile.starts_with("install:")) {
    if (auto done = compose_install(req, out); !done) return fail(std::move(done.error()));
  } else if (req.profile.starts_with("ssh:")) {
    // Loaded once into a local, so the null test and the call use the same pointer.
    const auto launch = g_ssh_profile_launch.load(std::memory_order_acquire);
    if (!launch)
      return fail("'" + req.profile + "': an SSH terminal opens from Settings > SSH, where its connection is checked first");
    auto spec = launch(req.profile, req.cols.value_or(80), req.rows.value_or(24));
    if (!spec) return fail(std::move(spec.error().message));
    out.spec = std::move(*spec);
  } else if (auto done = compose_profile(cx, req, out, project_dir); !done) {
    return fail(std::move(done.error()));
  }
  auto& s = out.spec;
  // The program the profile or script names, before a shell took its place.
  const std::string named = s.program.value_or("");
  // Set for all routes here, so a size that a route chose itself does not last.
  s.cols = req.cols.value_or(80);
  s.rows = req.rows.value_or(24);

  const auto tab = trimmed(req.tab_id);
  if (tab) {
    if (!is_tab_id(*tab)) return fail("invalid tabId: " + *tab);
    s.env["REZ_TAB_ID"] = *tab;
    if (req.project_id) {
      // A project whose details cannot be read does not stop the launch; it just gets no
      // application variables. Where the names match, these replace the script's or profile's
      // values.
      s.env["REZ_PROJECT_ID"] = *req.project_id;
      // The application the project works on, when it names one.
      if (auto meta = project::get_meta(cx.root, *req.project_id))
        for (auto& [k, v] : targets::app_env(*meta)) s.env[k] = std::move(v);
    }
  }
  if (auto done = compose_resume(req, named, out); !done) return fail(std::move(done.error()));
  if (req.initial_prompt) {
    if (agent_kind_of(named) != std::optional<std::string>("claude"))
      return fail(std::string("initialPrompt is only accepted for Claude profiles"));
    std::string prompt = *req.initial_prompt;
    // A process argument ends at its first NUL, so one left in would cut the prompt short.
    std::erase(prompt, '\0');
    if (text::char_count(prompt) > kPromptLimit)
      return fail("initialPrompt must be " + std::to_string(kPromptLimit) + " characters or fewer");
    // Comes after compose_resume so that the prompt is the last argument, behind --resume and its
    // id.
    s.args.push_back(std::move(prompt));
  }

  s.tab_id = tab;
  s.project_id = trimmed(req.project_id);
  s.worktree = trimmed(req.worktree);
  s.profile = trimmed(std::optional<std::string>(req.profile));
  const auto slot = trimmed(req.slot);
  // Only these two values are taken over. An unknown one such as "left" becomes "center" when
  // there is a tab, and none otherwise.
  if (slot && (*slot == "center" || *slot == "dock")) s.slot = slot;
  else if (tab) s.slot = "center";
  else s.slot.reset();
  // A resumed conversation carries its id; otherwise only the agent's kind is noted.
  if (out.resumed) s.agent = pty::AgentRef{out.resumed->kind, out.resumed->id};
  else if (out.agent_kind) s.agent = pty::AgentRef{*out.agent_kind, std::nullopt};
  // Runs last, so the hook gets the spec with its arguments, variables and placement already
  // settled.
  if (!out.is_script)
    if (const auto hook = g_session_start.load(std::memory_order_acquire))
      hook(cx.root, s.project_id, project_dir, out.agent_kind, s);
  return out;
}

// These setters may be called while launches run on other threads; a launch uses the pointer it
// loads at that moment, and storing null unplugs the step.
void set_session_start_hook(SessionStartHook hook) { g_session_start.store(hook, std::memory_order_release); }
void set_ssh_profile_launch(SshProfileLaunch launch) { g_ssh_profile_launch.store(launch, std::memory_order_release); }

void set_test_worker_limit(TestWorkerLimit limit) { g_test_worker_limit.store(limit, std::memory_order_release); }
void set_script_template_env(ScriptEnv env) { g_script_template_env.store(env, std::memory_order_release); }
void set_script_further_env(ScriptEnv env) { g_script_further_env.store(env, std::memory_order_release); }

namespace {
struct LaunchedTable {
  std::mutex mu;
  // Guarded by mu. The transparent comparator lets a string_view be looked up without building a
  // string.
  std::map<std::string, Launch, std::less<>> by_id;
};
LaunchedTable& launched_table() {
  static auto* t = new LaunchedTable;  // terminals may still end while the process does
  return *t;
}
}  // namespace

void remember(const std::string& id, const Launch& launch) {
  auto& t = launched_table();
  std::lock_guard lk(t.mu);
  // A second launch under the same id replaces the first instead of being ignored.
  t.by_id.insert_or_assign(id, launch);
}

void forget(std::string_view id) {
  auto& t = launched_table();
  std::lock_guard lk(t.mu);
  // Erased through the iterator found; an unknown id is no error, so forgetting twice does no
  // harm.
  if (auto it = t.by_id.find(id); it != t.by_id.end()) t.by_id.erase(it);
}

std::optional<Launch> launched(std::string_view id) {
  auto& t = launched_table();
  std::lock_guard lk(t.mu);
  auto it = t.by_id.find(id);
  if (it == t.by_id.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller can use it after another thread has replaced
  // or forgotten the entry.
  return it->second;
}

}  // namespace rez::terminal_launch
