#pragma once
// The agents' look and input: the intents the person sets (light or dark,
// editor keys, copy on select, tips, notifications, the new-line chord) at
// four levels (the selected space, its type, the project, this machine),
// what each agent program receives of them at launch (Claude Code's
// --settings object, Codex's -c pairs), and the plans of the agent files in
// the home folder that only a file can carry (Claude Code's keybindings,
// Antigravity's settings and keybindings): only the keys the system owns,
// shown with a fingerprint and written on the person's press after the old
// text is kept beside the file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::agent_ui {

namespace fs = std::filesystem;

using Intents = project::AgentUi;
// The window's darkness: true dark, false light, none unknown.
using Darkness = std::optional<bool>;

// The intents as JSON: set members only, in record order.
json::Value intents_json(const Intents& i);
// A stored intents value; an unusable one reads as nothing set.
Intents intents_of(const std::optional<json::Value>& stored);

// The darkness of the workspace's ui.mode: "light" false, "system" unknown,
// anything else (or no ui at all) true.
Darkness dark_for_mode(const std::optional<std::string>& mode);

// The intents in effect for a project (none, empty or "__settings__": this
// machine's only), the level each set member came from (member name to
// "space", "spaceType", "project" or "global", by name) and the darkness.
// Never fails: a source that cannot be read adds nothing.
struct Resolved {
  Intents effective;
  std::map<std::string, std::string> sources;
  Darkness dark = true;
};
Resolved effective(const fs::path& root, std::optional<std::string_view> project_id);
// The effective intents when any member is set (else none), and the darkness:
// what an agent's launch takes.
std::pair<std::optional<Intents>, Darkness> launch_intents(const fs::path& root,
                                                           std::optional<std::string_view> project_id);

// Claude Code's --settings object: theme, editorMode, spinnerTipsEnabled,
// preferredNotifChannel, each only when its intent gives a value.
json::Object claude_settings(const Intents& i, Darkness dark);
// Appends one configuration override: "-c", then "<key>=<value>" as one
// argument, nothing added or escaped (the launcher quotes for the system).
void push_config_override(std::vector<std::string>& args, std::string_view key, std::string value);
// Codex's -c pairs for editor mode, tips and notifications.
std::vector<std::string> codex_args(const Intents& i);

// The per-agent `settings` objects of the terminal-agents file, by agent id;
// empty when the file is missing or unusable.
std::map<std::string, json::Object> agent_settings_overrides();
// Puts the intents and the agent's own settings into a launch's arguments:
// codex gets its pairs in front; claude one --settings object (merged into
// a --settings of the system's own whose object holds only `tui`, else put
// in front); any other agent nothing.
void apply_to_launch(std::string_view agent_id, std::vector<std::string>& args, const std::optional<Intents>& intents,
                     Darkness dark, const json::Object* settings);

enum class Target : std::uint8_t { ClaudeKeybindings, AntigravitySettings, AntigravityKeybindings };
inline constexpr Target kTargets[] = {Target::ClaudeKeybindings, Target::AntigravitySettings,
                                      Target::AntigravityKeybindings};
std::optional<Target> parse_target(std::string_view name);
std::string_view target_name(Target t);
fs::path target_path(Target t, const fs::path& home);

struct Change {
  std::string key;
  json::Value from;  // null when the file holds none
  json::Value to;
};
struct Plan {
  Target target;
  fs::path path;                    // link-resolved when the file exists
  std::optional<std::string> found;  // the text found; none: no file
  std::string new_text;
  std::vector<Change> changes;
};
// The planned change of one file, or the sentence why there is none.
Result<Plan> plan_target(Target t, const Intents& i, Darkness dark, const fs::path& home);
bool is_noop(const Plan& p);
// 16 hex digits over the plan's path and new text.
std::string fingerprint(const Plan& p);

// {claude, codex, files} for one set of intents. Never fails.
json::Value describe(const Intents& i, Darkness dark, const fs::path& home);

// Writes the plan: the file read again and compared with what was planned,
// the old text kept as <name>.rez-backup-<seconds>[-N] beside it, the new
// text staged and moved into place. The backup's path (none without an old
// file), or the sentence.
Result<std::optional<fs::path>> apply_with_backup(const Plan& p, std::int64_t seconds);

}  // namespace rez::agent_ui
