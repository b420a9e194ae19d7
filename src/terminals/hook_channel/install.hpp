#pragma once
// The system's hook in a project's own Claude Code settings
// (.claude/settings.json): the command the current version wants, which
// existing entries are the system's own (so older ones are brought up to
// date and the person's are never touched), and the install itself.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::hooks {

// One row of the fixed hook event table.
struct HookEventRow {
  std::string_view event;
  std::optional<std::string_view> matcher;
  std::int64_t timeout_secs = 10;
};
const std::array<HookEventRow, 14>& hook_event_table();

// The line a script carries when it only forwards to the current hooks folder.
inline constexpr std::string_view kForwardMarker =
    "# rez: forwards to the hooks folder this version keeps beside the vault";

// "<node>" "<hooks folder>/rez-claude-hook.mjs", or node "<...>" when no
// Node program is on the search path (warned once per process).
std::string hook_command();
// The Node program this process found, looked up once: the first executable
// regular file named node on the search path the service gives its programs.
const std::optional<std::string>& node_program();
// The command's shape: node "…rez-claude-hook.mjs", or a quoted path whose
// last part is node or node.exe followed by " "…rez-claude-hook.mjs".
bool looks_like_hook_command(std::string_view text);
// The last quoted argument of a command ending in a double quote.
std::optional<std::string> script_path_of(std::string_view text);
// The entry is the system's own and differs from what this version wants.
bool is_managed_entry(const json::Value& entry, std::string_view wanted);

// Sets `timeout` on the group's entries that run the command and lack it;
// whether anything changed.
bool sync_hook_timeout(json::Value& group, std::string_view command, std::int64_t timeout_secs);

// folder/.claude/settings.json as read, with the fourteen entries installed
// or brought up to date beside the person's own, not yet written.
struct HookedSettings {
  std::filesystem::path path;
  json::Value doc;                      // the object to write
  std::optional<std::string> previous;  // the file's bytes, when it held an object
  bool changed = false;                 // doc differs from what the file holds
};
// The document, or the failure's sentence (nothing is written).
Result<HookedSettings> hooked_settings(const std::filesystem::path& folder);
// Writes the document when it changed, or ends the file's bytes with a
// newline when they lack one; the failure's sentence.
Status write_hooked(const HookedSettings& s);

// Installs or updates the fourteen entries in folder/.claude/settings.json,
// beside the person's own; the failure's sentence.
Result<void, std::string> ensure_project_hook(const std::filesystem::path& folder);

// Into each distinct folder of a project: its repository folder, then its
// working folder (when set and existing, links resolved); never the home
// folder; failures are dropped.
void ensure_for_project(const std::optional<std::string>& repo, const std::optional<std::string>& working_dir,
                        std::string_view project_id);

}  // namespace rez::hooks
