#pragma once
// Preparing an agent program's start so it goes without its own first-run
// questions where the person's settings allow it: the permission pair, the
// system's Claude Code settings merged into one --settings (the project's
// approved MCP servers on, the rest of them off), and the folder marked
// trusted (and the API key's tail approved) in the program's own file. What
// was not done is one note each; nothing here stops a start.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seats/agent_trust/agent_trust.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::launch {
// "claude", "codex" or "agy" from the program's last path part (ASCII
// lower-cased, a trailing ".exe" or ".cmd" dropped), else from the hint
// ("codex", "claude"); none otherwise.
std::optional<std::string> agent_kind(std::string_view program, std::optional<std::string_view> hint);
}  // namespace rez::launch

namespace rez::materialize {
// The folder a project's agent session writes its files in: none without a
// project (or for the settings key), without a folder, or for the shared
// functions folder. Not checked for existence: writers ask folder_refusal.
std::optional<std::filesystem::path> session_folder(const std::optional<std::string>& project_id,
                                                    const std::optional<std::string>& folder);
}  // namespace rez::materialize

namespace rez::session_start {

namespace fs = std::filesystem;
using agent_trust::TrustOutcome;

// The shared "rez-platform" folder of the data home. The settings functions
// folder is the project model's (project::functions_path).
fs::path platform_dir();

// Whether `path` is `folder` or lies below it, whole components compared.
bool starts_with(const fs::path& path, const fs::path& folder);

// Why the folder may not receive agent files or trust (too broad, a home,
// a shared folder), or none.
std::optional<std::string> folder_refusal(const fs::path& folder, const std::vector<fs::path>& roots);

// ---- the --settings merge ------------------------------------------------------------

struct SettingsMerge {
  std::vector<std::string> kept_keys;
  std::string json;
  std::size_t value_index = 0;
  bool from_file = false;
};
// Folds every --settings of the arguments into the system's object (the
// person's values win; the two MCP lists are joined, a disabled name never
// enabled) and leaves one --settings carrying the result. On error the
// arguments are unchanged.
Result<SettingsMerge, std::string> merge_settings_args(std::vector<std::string>& args, json::Object settings,
                                                       const std::optional<fs::path>& folder);
// The merged JSON in a file of the system's own, named by its digest
// (session-settings/settings-<16 hex>.json, 0600 in a 0700 folder).
Result<fs::path, std::string> keep_settings_file(std::string_view json_text);
fs::path settings_dir();

// ---- the start -------------------------------------------------------------------

// Whether the person approved the entry `name` of the .mcp.json at
// `file` (its canonical path) as it is now.
using ApprovalCheck = std::function<bool(const fs::path& file, const std::string& name, const json::Value& entry)>;

struct SessionStartSpec {
  std::string program;
  std::optional<std::string> kind_hint;
  std::map<std::string, std::string> env;
  std::vector<fs::path> roots;
  std::optional<fs::path> folder;
  std::optional<fs::path> workspace_folder;
  ApprovalCheck approved;  // none: the person's approvals (mcp-approvals.json)
  std::optional<std::string> hook_command;  // the current hook command; none: hooks::hook_command()
};

struct SessionStart {
  std::vector<std::string> settings;
  std::vector<std::string> notes;
  std::optional<std::string> program;
  std::optional<TrustOutcome> trust;
  std::optional<TrustOutcome> api_key;
};

inline constexpr std::string_view kOffNote = "REZ_SESSION_START=off: the program is started as it is, and may ask";
inline constexpr std::string_view kTimeoutNote = "the program's own file did not answer in time; it may ask";

SessionStart prepare(const SessionStartSpec& spec, std::vector<std::string>& args);
// REZ_SESSION_START holds 0, no, off or false (trimmed, any case).
bool disabled();
// {"program","trust","apiKey","settings","notes"}.
json::Value summary_json(const SessionStart& s);

// What an agent session opened in a terminal loads: its program (claude,
// codex or agy; none for another program), its project and session folder
// (none where the folder is not the session's), and the names of the
// variables it starts with. A terminal's start prepares no first-run
// answers of its own (a seat's start does, through prepare).
struct Catalogue {
  std::optional<std::string> program;
  std::optional<std::string> project;
  std::optional<fs::path> folder;
  std::vector<std::string> env_names;
};
Catalogue catalogue(std::optional<std::string> program, std::optional<std::string> project,
                    std::optional<fs::path> folder, const std::map<std::string, std::string>& env);
// The start settings of the catalogue, in summary_json's form: its program,
// no trust or API-key answer, no settings, and kOffNote while session
// starts are switched off.
json::Value agent_settings_json(const Catalogue& c);
// "<program or ?> in <folder or ->: <settings JSON>", the line a terminal's
// session start logs.
std::string catalogue_line(const Catalogue& c);

// The trust step's editor and its wait; tests put a slow one in its place.
using TrustRunner = std::function<TrustOutcome(const std::string& kind, const agent_trust::AgentTrustPaths& paths,
                                               const fs::path& folder, const std::optional<std::string>& tail)>;
void set_trust_runner(TrustRunner runner);
// At most this many trust threads at once; a start beyond takes the
// time-out note at once.
inline constexpr int kMaxTrustThreads = 8;
int trust_threads_running();

// ---- the vault values of an agent's servers ------------------------------------------

// The values the servers' vault references carry, by the variable that
// hands each to its server, and what could not be resolved.
struct VaultValues {
  std::map<std::string, std::string> env;
  std::vector<std::string> problems;
};
// The references the servers name, by the variable that hands each one's
// value to its server ("${vault:<path>}" as the server wrote it).
using VaultRefs = std::map<std::string, std::string>;
// Resolves the references' values for the project the terminal works in
// (none outside a project). The vault's side fills it; unset, a start
// resolves none and says so.
using VaultResolver =
    std::function<Result<VaultValues>(const VaultRefs& refs, const std::optional<std::string>& project)>;
void set_vault_resolver(VaultResolver resolver);

inline constexpr std::string_view kVaultTimeoutWarning =
    "agy vault: the vault did not answer in time; the servers that name a vault value start without it";
inline constexpr std::string_view kNoVaultResolver =
    "no vault value can be read for a server here, so the servers that name one start without it";
// At most this many vault threads at once; a start beyond gets no values.
inline constexpr int kMaxVaultThreads = 8;
inline constexpr std::chrono::milliseconds kVaultWait{3000};

// The resolver on a thread of its own named "session-start", waited for at
// most `within` (the terminal start waits kVaultWait): its answer, or none
// when it did not come in time or kMaxVaultThreads are already waiting on
// the vault; a late answer is dropped, a resolver that throws answers "the
// vault failed: <what>". No answer logs
// kVaultTimeoutWarning under "session-start".
std::optional<Result<VaultValues>> run_bounded(const VaultRefs& refs,
                                               std::chrono::milliseconds within = kVaultWait,
                                               const std::optional<std::string>& project = std::nullopt);
int vault_threads_running();

}  // namespace rez::session_start
