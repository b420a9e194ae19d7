#pragma once
// What the agent programs would load for a folder, as far as a loadout
// looks at it: the skills, sub-agents, MCP servers and plug-ins of Claude
// Code, the MCP servers and plug-ins of Codex, and the MCP servers and
// extensions of Gemini CLI, each read from the program's own files on this
// machine and in the folder. Only small regular files are read (never a
// FIFO, never through a link); what cannot be read is left out.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rez::agent_catalogue {

namespace fs = std::filesystem;

struct Entry {
  std::string kind;   // mcp, plugin, skill, agent
  std::string agent;  // claude, codex, gemini
  std::string scope;  // user, local, project, plugin, rez-materialized
  std::string name;
  std::optional<std::string> plugin;  // the owning plug-in
  std::optional<fs::path> path;       // a skill's folder, an agent's file, a plug-in's folder, the defining file
  bool enabled = true;
  bool operator==(const Entry&) const = default;
};

// Where the programs keep their own files.
struct Places {
  fs::path home;
  fs::path claude_dir;   // $CLAUDE_CONFIG_DIR, else ~/.claude
  fs::path claude_json;  // ~/.claude.json, or $CLAUDE_CONFIG_DIR/.config.json
  fs::path codex_config;  // $CODEX_HOME/config.toml, else ~/.codex/config.toml
  fs::path gemini_dir;    // ~/.gemini
};
// From the home folder and the environment of this process.
Places current_places();

// Claude, then Codex, then Gemini; within a program user entries first,
// then the folder's own; each listing in name order. With a folder, the
// names the system materialized there (its .rez/materialized.json) are
// scoped "rez-materialized" instead of "project".
std::vector<Entry> load(const Places& places, const std::optional<fs::path>& folder);
std::vector<Entry> load(const std::optional<fs::path>& folder);

// The entry of that kind a loadout names as "name" or "plugin:name" (split
// at the first colon), for the agent program (empty: any program); the
// first in catalogue order.
const Entry* find(const std::vector<Entry>& catalogue, std::string_view agent, std::string_view kind,
                  std::string_view reference);

}  // namespace rez::agent_catalogue
