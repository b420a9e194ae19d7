#pragma once
// A terminal's launch from a start request: the request names a terminal
// id, a profile (or a run script), a project and a handful of optional
// fields, never a command; the launch is the program, its arguments, the
// folder, the environment and the size the terminal layer opens with. The
// terminals the window or a remote client asks for and the plain terminals
// the restore brings back after a restart are composed here; nothing is
// started. Every refusal is a sentence for whoever asked.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/shell_install/tickets.hpp"

namespace rez::shell_pref {
struct Shell;
}
namespace rez::run_scripts {
struct RunScript;
}

namespace rez::terminal_launch {

struct SpawnRequest {
  std::string id;
  std::string profile;
  std::optional<std::uint16_t> cols, rows;
  std::optional<std::string> project_id, worktree, tab_id, resume_session_id;
  bool fork_session = false;
  std::optional<std::string> script, initial_prompt, cwd, slot;
  static const json::Record<SpawnRequest>& json_record();
};

// The conversation a launch resumes (not a fork of it).
struct Resumed {
  std::string kind, id;
  bool operator==(const Resumed&) const = default;
};

struct Launch {
  pty::SpawnSpec spec;
  std::optional<Resumed> resumed;
  bool is_script = false;
  // The agent the profile drives, and whether it is a terminal the person
  // drives alone (a sign-in): what the restore announces.
  std::optional<std::string> agent_kind;
  bool person_drives = false;
  // An install tab: its ticket was claimed; an agent's install keeps its log.
  bool install = false;
  std::optional<shell_install::AgentLog> install_log;
};

struct Context {
  std::filesystem::path root;  // the projects root
};

// The launch, or the sentence why not.
Result<Launch> compose(const Context& cx, const SpawnRequest& req);

// A run script (`run`, built for `repository`) in the shell it is written
// for: an authored entry that names a shell runs in it ("script '<id>' is
// written for <shell>, which is not installed here (Settings > Terminal >
// Shells lists what is)" when this machine lacks it); a shell line that
// names none runs in the shell a level chose for `project`, when one is
// here. The shell's variables go into `env`; for a WSL shell so does the
// WSLENV that carries every variable of `env`, REZ_TAB_ID and
// REZ_PROJECT_ID into the distribution. Anything else answers the script's
// own argument vector.
Result<std::vector<std::string>> script_command(const Context& cx, const std::optional<std::string>& project,
                                                const run_scripts::RunScript& run,
                                                const std::filesystem::path& repository,
                                                std::map<std::string, std::string>& env);

// The terminals this process started from a launch, by terminal id: what
// a later launch may adopt. An ending (pty_kill) forgets its id.
void remember(const std::string& id, const Launch& launch);
void forget(std::string_view id);
// The launch a terminal of this process was started from; none when it was
// not, or was forgotten.
std::optional<Launch> launched(std::string_view id);

// The agent's session start of every launch that is not a run script: the
// projects root, the project, the project folder the launch works in, the
// agent its profile drives, and the launch, whose environment it may add
// to. It never refuses: what it could not prepare it logs. The seats'
// session start fills it (app/control_plane); unset, nothing is prepared.
using SessionStartHook = void (*)(const std::filesystem::path& root, const std::optional<std::string>& project,
                                  const std::optional<std::string>& folder, const std::optional<std::string>& agent,
                                  pty::SpawnSpec& spec);
void set_session_start_hook(SessionStartHook hook);

// The launch of an "ssh:{id}:{nonce}" profile: the system ssh of a saved
// connection once the ticket of its Open press holds, or the sentence why
// not. Set by the SSH area; without it such a profile is refused.
using SshProfileLaunch = Result<pty::SpawnSpec> (*)(const std::string& profile, std::uint16_t cols, std::uint16_t rows);
void set_ssh_profile_launch(SshProfileLaunch launch);

// The variables that cap the parallel workers of a run script that tests
// (VITEST_MAX_WORKERS), for the reason its log line gives. The machine's
// memory reading fills it (app/control_plane); unset, a test script runs
// without a cap.
using TestWorkerLimit = std::vector<std::pair<std::string, std::string>> (*)(std::string_view reason);
void set_test_worker_limit(TestWorkerLimit limit);

// Variables a run script of a project gains after the vault's, given the
// names set so far: the template's (the vault-only values of the services
// the project is bound to) replace those of the same name; the further ones
// (the project's sign-in keys) fill only names not yet set. Filled by
// app/control_plane; unset, none.
using ScriptEnv = std::map<std::string, std::string> (*)(const std::filesystem::path& root, std::string_view project,
                                                         const std::set<std::string, std::less<>>& set_so_far);
void set_script_template_env(ScriptEnv env);
void set_script_further_env(ScriptEnv env);

// What follows the end of an install tab's program: after a shell's
// install the detected shells are found again; after an agent's the
// cached facts of agent programs are dropped. Either is logged.
void on_install_end(const std::optional<shell_install::AgentLog>& agent, std::int32_t exit);

// 1 to 128 bytes of ASCII letters, digits, '-', '.', ':' and '_'; else the
// sentence.
std::optional<std::string> check_terminal_id(std::string_view id);
// At most 64 bytes of ASCII letters, digits, '-' and '_'.
bool is_tab_id(std::string_view id);

// With a shell: the start's program and arguments become the shell's start
// command in the start's folder and the shell's variables go over the
// start's; without one nothing changes.
void apply_shell(pty::SpawnSpec& spec, const shell_pref::Shell* shell);

// The agent kind a program's file name (without its extension) stands for:
// claude, codex or antigravity (agy); none for any other.
std::optional<std::string> agent_kind_of(std::string_view program);

// Whether a claude launch may resume the conversation `id` in the tab's
// folder: the program is claude, the id a session id, and the conversation
// one this tab can resume; the refusal's sentence otherwise.
Result<void> check_resume(std::string_view program, std::string_view id, const std::string& folder,
                          const std::optional<std::string>& tab);

// Whether an agent's conversation can be resumed on this machine: for
// claude the session the hook channel recorded for the tab in that folder,
// a session it reported under that id, or Claude's transcript on disk; for
// codex its rollout; any other kind counts as yes.
bool conversation_here(std::string_view kind, std::string_view id, const std::string& folder,
                       const std::optional<std::string>& tab);

}  // namespace rez::terminal_launch
