#pragma once
// Shell settings and terminal profile references as settings hold them: a
// shell is chosen by id (never by a path or a command), alone or per OS.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "files/terminal_profiles/terminal_profiles.hpp"
#include "terminals/shell_pref/shell_pref.hpp"

namespace rez::shells {

// The shell id rule and the setting check of shell_pref, as settings use
// them.
bool is_shell_id(std::string_view id);
Status check_setting(const json::Value& setting);

// The shells of this machine: those /etc/shells lists that exist, by the
// ids bash, zsh, fish, nu and sh (the first path of each id), and `auto` the
// one $SHELL names.
shell_pref::Inventory inventory();
// The same from the text of /etc/shells, the login shell and a test of
// whether a program exists.
shell_pref::Inventory inventory_from(std::string_view etc_shells, const std::optional<std::string>& login_shell,
                                     const std::function<bool(const std::string&)>& exists);

// The process-wide list of this machine's shells: detected at the first
// ask, kept until redetect() replaces it. A refresh that waited while
// another one detected takes that one's fresh list instead of detecting
// again.
std::shared_ptr<const shell_pref::Inventory> cached_inventory();
std::shared_ptr<const shell_pref::Inventory> redetect();
// The same under the names the terminal start and the installs use: the
// kept list, and a fresh detection (the cached PATH aged first) that
// replaces it.
inline std::shared_ptr<const shell_pref::Inventory> detected() { return cached_inventory(); }
inline std::shared_ptr<const shell_pref::Inventory> refresh() { return redetect(); }
// The first shell of the list with exactly this id.
inline const shell_pref::Shell* find(const shell_pref::Inventory& machine, std::string_view id) {
  return machine.find(id);
}

// A terminal profile reference: "shell:" and a shell id, or a profile the
// terminal launcher can start; else "<name> '<reference>' is not a known
// terminal profile. Known: <profile ids>".
Status resolve_profile(std::string_view name, std::string_view reference);
// True when `reference` is one of `known`, or "shell:" and a well-formed
// shell id: a caller checking many settings builds the list once.
bool is_known_profile_ref(const std::vector<std::string>& known, std::string_view reference);

// What a terminal profile starts: for "shell" the default shell (no
// program: the terminal's own default) and for "shell:<id>" that shell of
// this machine; for an agent profile its program, arguments and agent kind.
struct LaunchPlan {
  std::optional<std::string> program;  // none: the default shell
  std::vector<std::string> args;
  std::string label;
  std::optional<std::string> agent_kind;
  bool person_drives = false;  // a terminal the person starts the program in (none on Linux)
};
// None for a profile the catalogue does not know.
std::optional<LaunchPlan> launch_for_profile(std::string_view profile);

}  // namespace rez::shells

namespace rez::shells {

// Runs a short-lived program (a shell asked for its version) with a hard
// limit: its standard output when it ended with status 0 within the limit,
// else none. A program that outruns the limit is killed with its whole
// process group before the answer. Standard input and error go to nothing;
// WSL_UTF8 is "0" in its environment.
std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::nanoseconds limit);

// The WSLENV value that carries `names` into a WSL distribution as well as
// the entries of `current`: a name is added unless empty, not an
// identifier, WSLENV or PATH, or already there (ASCII case ignored).
std::string wslenv(const std::optional<std::string>& current, const std::vector<std::string>& names);
// A Windows path as a WSL distribution sees it: C:\x is /mnt/c/x; network
// and relative paths unchanged.
std::string to_wsl_path(std::string_view path);

// The version number in a program's output: the first run of digits and
// dots of its first non-empty line that holds a dot between non-empty parts.
std::optional<std::string> parse_version(std::string_view output);
// The arguments that make a shell of this kind print its version; none for
// one that is never asked.
std::optional<std::vector<std::string>> version_args(std::string_view kind);
// A folder given as Windows text joined with a relative part.
std::string join_windows(std::string_view folder, std::string_view relative);
// The parent folder of a path given as Windows text; none at a drive root.
std::optional<std::string> parent_folder(std::string_view path);

// The shell a terminal of the service's own runs a command in: the `auto`
// shell of this machine when it was found (not a WSL one), else /bin/sh.
struct ShellPlan {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};
ShellPlan terminal_plan(const shell_pref::Inventory& machine);
ShellPlan terminal_plan();

}  // namespace rez::shells

namespace rez::shells {

using terminal_profiles::Profile;

// The profile a reference names: "shell:<id>" a shell of this machine,
// "wsl-agent:<agent>:<distribution>" that agent inside the WSL shell of
// that distribution (a plain terminal the person drives), else the
// catalogue's profile of that id; none when none exists.
std::optional<Profile> profile_for_ref(std::string_view reference);
std::optional<Profile> profile_for_ref(std::string_view reference, const shell_pref::Inventory& machine);

// The profile to start for a reference, with its program found, or the
// sentence for the person why the terminal cannot open. A built-in
// Interactive-pane profile whose mod folder is missing opens plain (a
// warning in the log); an agent program found outside PATH starts from its
// full path with its folder first on PATH.
Result<Profile> profile_for_launch(std::string_view reference);
// The same over a given profile (already resolved) and a program search.
Result<Profile> check_launch(Profile profile,
                                          const std::function<agent_cli::ProgramSearch(std::string_view)>& search,
                                          bool rez_os);

// Whether the text of a Claude settings file sets env.CLAUDE_CODE_GIT_BASH_PATH
// to a text that is not blank.
bool settings_sets_git_bash_path(std::string_view settings_text);

// The one variable Claude Code needs where it runs through Git Bash:
// CLAUDE_CODE_GIT_BASH_PATH with the detected Git Bash, for the program
// `claude` exactly, unless the service's environment already sets it or
// Claude's settings do (its configuration folder's settings.json, then the
// folder's .claude/settings.json and .claude/settings.local.json). None
// whenever no Git Bash was detected, which on Linux is always.
std::optional<std::pair<std::string, std::string>> claude_git_bash_env(std::string_view program,
                                                                       const std::optional<std::string>& folder,
                                                                       const shell_pref::Inventory& machine);
std::optional<std::pair<std::string, std::string>> claude_git_bash_env(std::string_view program,
                                                                       const std::optional<std::string>& folder);
// The program of the first detected shell of kind git-bash.
std::optional<std::string> git_bash_program(const shell_pref::Inventory& machine);

}  // namespace rez::shells

namespace rez::shells {

// A detected shell's start command in a folder: its program, arguments and
// environment; a WSL shell given a folder gets "--cd" and that folder as
// WSL sees it, every other shell no folder argument.
ShellPlan command_in(const shell_pref::Shell& shell, const std::optional<std::string>& folder);

// The WSL distributions `wsl.exe -l -q` printed (one name a line; the NULs
// of its UTF-16 output and blank lines dropped), each a shell "wsl:<name>"
// labelled "<name> (WSL)" started through that program. Windows only.
std::vector<shell_pref::Shell> wsl_shells(std::string_view listing, const std::string& wsl_program);

}  // namespace rez::shells

namespace rez::pty {
struct SpawnSpec;
}  // namespace rez::pty

namespace rez::shells {

// Copies a shell plan into a terminal start: program, arguments, the plan's
// variables over the start's, the command text the terminal records in
// place of the program, and the start's mark that it carries a shell plan.
void apply_plan(const ShellPlan& plan, pty::SpawnSpec& spec, const std::string& command);
// The terminal start of a checked profile: its program, arguments and
// folder, the size given, and PATH with the profile's program folder first
// when it has one.
pty::SpawnSpec spawn_spec_for_profile(const Profile& profile, std::uint16_t cols, std::uint16_t rows);

}  // namespace rez::shells

