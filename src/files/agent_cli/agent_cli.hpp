#pragma once
// The agent command-line programs the system knows: the built-in table of
// six agents (presets, permission, model and effort arguments, sign-in,
// install names), the lookups over it, the per-user override file
// terminal-agents.json that adds arguments per agent, and the program search
// that finds an agent program (or any other tool) on PATH or in the
// per-user tool folders installers fill without touching PATH. Nothing here
// writes files or starts processes.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rez::agent_cli {

// Permission levels, lowest first; "ask", "auto", "skip". Any other word
// (or none) reads as unset.
enum class Permission : std::uint8_t { Ask = 0, Auto = 1, Skip = 2 };
std::optional<Permission> permission_of(std::string_view word);
std::string_view permission_word(Permission p);

// How an agent tab opens: with the Interactive pane beside it, or plain.
enum class Shape : std::uint8_t { Interactive = 0, Plain = 1 };
std::string_view shape_word(Shape s);

// How a model and a reasoning effort reach the program.
enum class ModelStyle : std::uint8_t { EffortFlag, EffortConfig, None };

// One way to start an agent: its terminal profile id.
struct Preset {
  std::string_view profile;
  Permission permission;
  Shape shape;
};

using Args = std::vector<std::string_view>;

// One row of the built-in table; every text is a constant of the program.
struct Descriptor {
  std::string_view id;
  std::string_view label;
  std::string_view program;
  ModelStyle model_style;
  std::string_view model_flag;
  Args ask_args;
  Args skip_args;
  std::string_view tooltip;
  std::vector<Preset> presets;
  Args aliases;
  std::string_view page_label;
  std::string_view page_url;
  Args version_args;
  std::string_view login_hint;
  std::vector<std::string_view> install_profiles;
  std::optional<std::string_view> agent_kind;  // set when the system drives the agent
  Args auto_args;
  Args login_args;
  std::optional<std::string_view> npm_package;
  bool manual;
};

// claude, codex, antigravity, gemini, opencode, pi, in this order.
const std::vector<Descriptor>& descriptors();
// The row whose id is exactly `id` (profile ids, programs and aliases do
// not match).
const Descriptor* descriptor_by_id(std::string_view id);
// The first row whose id, program or one of whose aliases is `name`.
const Descriptor* descriptor_by_name(std::string_view name);

struct Found {
  const Descriptor* agent;
  const Preset* preset;
};
// The row and preset whose profile is `profile`, in table order.
std::optional<Found> preset_by_profile(std::string_view profile);

// Nothing when the model is acceptable, else the sentence that says why.
std::optional<std::string> check_model(std::string_view model);

// The arguments that carry a model and an effort for the agent `name` (an
// id, program or alias); empty for an unknown name, a refused model or an
// effort that is not 1-16 of letters, digits, '-' and '_' (not starting with
// '-').
std::vector<std::string> launch_args(std::string_view name, std::optional<std::string_view> model,
                                     std::optional<std::string_view> effort);

// Appends launch_args(agent, model) unless the list already sets a model
// ("--model", "-m", "--model=...", "model=..." or "model_provider...");
// whether anything was appended.
bool append_model_args(std::vector<std::string>& args, std::string_view agent, std::string_view model);

// The two arguments that resume the conversation `id` of the agent kind
// (compared exactly): claude "--resume", codex "resume", pi "--session",
// each followed by the id. None for any other kind, or for an id that is not
// 1-128 ASCII letters, digits, '-', '.', ':' and '_' starting with a letter
// or digit (so an id is never read as a switch).
std::optional<std::vector<std::string>> session_args(std::string_view kind, std::string_view id);
// The id rule of session_args.
bool plain_session_id(std::string_view id);

// The session id of a Codex rollout file's name: "rollout-…-<UUID>.jsonl",
// at least 50 bytes, the 36 characters before ".jsonl" a UUID (hex digits of
// either case, '-' at the 9th, 14th, 19th and 24th). None otherwise.
std::optional<std::string> codex_session_id_from_file_name(std::string_view name);
// Whether a file under the folder is the rollout of the session `id`
// (compared exactly); folders are entered down to depth 3 (year, month,
// day below the sessions folder), links to folders followed.
bool has_codex_session(const std::filesystem::path& folder, std::string_view id, int depth = 0);

// Whether the conversation exists on this machine: for "claude" its
// transcript under ~/.claude/projects/<folder with every byte but ASCII
// letters, digits and '-' made '-'>/<id>.jsonl; for "codex" its rollout
// file under ~/.codex/sessions (has_codex_session); true for any other
// kind. An id that is not plain is never known.
bool conversation_known(std::string_view kind, std::string_view id, std::string_view folder);
// Claude's transcript folder of a working folder, as above.
std::string claude_project_folder_name(std::string_view folder);
// The terminal a conversation runs in, as the busy sentence names it: its
// seat when it belongs to one, else its tab, else the terminal itself.
struct BusyPlace {
  std::optional<std::string> seat;
  std::optional<std::string> tab_id;
  std::string terminal_id;
  std::string cwd;
};
// "The {name} conversation {first 8 characters of id} is already running in
// {place}; resuming it a second time would put two processes into one
// conversation." with the place "the seat '{seat}'", "the terminal of tab
// {tab} ({cwd})" or "the terminal {id} ({cwd})".
std::string conversation_busy_message(std::string_view name, std::string_view id, const BusyPlace& where);

// The label of one way to start an agent ("plain · auto mode", or the
// permission words alone for an agent without an interactive preset).
std::string variant_label(const Descriptor& row, const Preset& preset);

// The first preset of the row with that permission and shape, or none.
const Preset* first_with(const Descriptor& row, Permission mode, Shape shape);
// The preset a mode opens: Auto counts as Ask without auto_args; the first
// interactive preset with the mode, else the first plain one, else the first
// interactive Ask preset, else the first plain Ask preset, else the last.
const Preset& find_variant(const Descriptor& row, Permission mode);

// The row of a sign-in profile "<id>-login", only when it has login_args.
const Descriptor* login_descriptor(std::string_view profile);

// ---- terminal-agents.json --------------------------------------------------

struct TerminalAgentOverrides {
  std::map<std::string, std::vector<std::string>> args;
  std::optional<std::string> warning;
};

// REZ_TERMINAL_AGENTS when set and not empty, else terminal-agents.json in
// the per-user configuration folder.
std::string terminal_agents_path();
// Read again at every call; never fails (problems become the warning).
TerminalAgentOverrides load_terminal_agents();
// The same reading of a file at `path`.
TerminalAgentOverrides load_terminal_agents_from(const std::string& path);

// ---- program search --------------------------------------------------------

struct ProgramSearch {
  std::vector<std::string> searched;  // filled only when nothing was found
  std::vector<std::string> tried;
  std::optional<std::string> path;
  bool extra = false;  // found in a per-user tool folder, not on PATH
};

// What a search reads of the machine; the tests pass their own.
struct SearchEnv {
  std::string path_value;  // the fresh PATH
  std::string home;        // the home folder, empty when unknown
  bool windows = false;    // Windows rules (the Windows tool-folder group)
  std::function<std::optional<std::string>(const char*)> var;  // an environment variable
  std::function<bool(const std::string&)> probe;                // a file that can be started
};
// This machine: the service's PATH, home, rules and the standard probe.
SearchEnv current_search_env();

// The PATH the programs the service starts get (on Linux the service's own),
// each folder once.
std::string fresh_path();
// The entries of a PATH text in first-seen order, an entry left out when its
// key (trimmed, without surrounding double quotes and trailing '\' or '/',
// ASCII lower case) is empty or was seen before; kept entries as written.
std::string keep_first_path(std::string_view path, char separator);
// Marks the kept fresh PATH stale; nothing is kept on Linux.
void expire_fresh_path();

// The per-user tool folders for `name`, in search order: under Windows rules
// the Windows group, then the home-relative folders, the Node version
// managers' folders, asdf and the system-wide tool folders.
std::vector<std::string> tool_folders(std::string_view name, const SearchEnv& env);
ProgramSearch find_program(std::string_view name, const SearchEnv& env);
ProgramSearch find_program(std::string_view name);
// find_program's path alone.
std::optional<std::string> resolve_launch(std::string_view name);

// The per-version program folders of a Node version manager under
// base/sub: each folder's path joined with leaf, greatest version first.
// A listing is kept while a stat of base/sub shows the same folder with the
// same change time (the folder's entries are read again when it changed, or
// when it holds symbolic links).
std::vector<std::string> node_version_dirs(const std::string& base, std::string_view sub, std::string_view leaf);
// The numbers of a version folder's name (v22.19.0 gives 22, 19, 0).
std::vector<std::uint64_t> version_key(std::string_view name);
// The PATH value with `folder` first; the value unchanged when the folder
// holds the list separator or the result is not valid text.
std::string path_with_dir(std::string_view folder, std::string_view path_value);

}  // namespace rez::agent_cli
