#pragma once
// A loadout applied to one seat's agent program: the adapters turn it into
// command-line arguments, environment variables, settings and (for Claude
// Code) a plugin folder of the seat under the project, and say in sentences
// what the program cannot take. Only a few things stop a launch; everything
// else is a note or a left-out line.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "seats/loadout_table/loadouts.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::loadouts {

namespace fs = std::filesystem;

// What an agent program would load for the project, as far as a loadout
// looks at it.
using CatalogEntry = agent_catalogue::Entry;

// A role that can serve as a sub-agent, with its agent file's text.
struct SubagentRole {
  std::string name;
  std::string agent_file;
};

struct LoadoutContext {
  std::optional<fs::path> project_bank;  // the project's skill bank root, when it has one
  std::optional<fs::path> system_bank;   // the shared skill bank root
  std::vector<SubagentRole> roles;
  std::vector<CatalogEntry> catalogue;
};

struct AppliedLoadout {
  std::vector<std::string> args;
  json::Object settings;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> copied_skills, copied_agents;
  std::vector<std::string> applied;   // loadout fields that took effect
  std::vector<std::string> notes;     // what the program cannot take
  std::vector<std::string> left_out;  // asked for and left out, with the reason
  std::optional<std::string> plugin_dir;
};

// Claude Code: the seat's plugin folder <project>/.rez/loadouts/<seat>, the
// plug-ins, the tool list, the isolation switches and settings, the memory
// and auto-compaction variables.
AppliedLoadout apply_claude(const fs::path& project_folder, const std::string& seat, const Loadout& l,
                            const LoadoutContext& cx, const std::string& hook_command, unsigned handoff_percent);
// The applied settings merged into the arguments as one --settings; the
// merge's sentence on failure.
Result<void, std::string> merge_claude_settings(std::vector<std::string>& args, const AppliedLoadout& applied,
                                                const std::optional<fs::path>& folder);
AppliedLoadout apply_gemini(const Loadout& l, const std::vector<CatalogEntry>& catalogue);
AppliedLoadout apply_codex(const Loadout& l, const std::vector<CatalogEntry>& catalogue);

// The value CLAUDE_AUTOCOMPACT_PCT_OVERRIDE gets: percent + 10, kept within
// 20 and 95.
std::string autocompact_percent(unsigned handoff_percent);
// A name as a TOML key: bare when only ASCII letters, digits, '-', '_'.
std::string toml_key(std::string_view name);
// Every character but ASCII letters, digits and '_' becomes '-'; "x" for
// an empty result.
std::string file_safe_name(std::string_view name);
// The project memory a lean seat is handed (memory "project", isolation
// "lean"): CLAUDE.md and CLAUDE.local.md, each a regular file of at most
// 64 KiB.
std::optional<std::string> project_memory(const fs::path& project_folder, const Loadout& l);
// The parent folders made, then the bytes written; "<folder or file>: <error>".
Result<void, std::string> write_file(const fs::path& path, std::string_view bytes);
// The best catalogue entry of Claude for a "name" or "plugin:name".
std::optional<CatalogEntry> find_claude_entry(const std::vector<CatalogEntry>& catalogue, std::string_view kind,
                                              std::string_view reference);

// The names of the projects root that configured loadouts are checked
// against: REZ's bank, REZ's MCP servers and the machine's catalogue. The
// source the service hands to set_known_names_source.
KnownNames known_names_here(const fs::path& projects_root, const std::optional<fs::path>& folder = std::nullopt);

// The launch plan of a seat with a loadout.
struct LaunchRequest {
  std::string seat;
  std::string agent;  // the catalogue id of the program: claude, codex, gemini, agy, ...
  std::optional<std::string> loadout;
  std::optional<std::string> project_id;
};
struct LaunchPlan {
  std::optional<std::string> id;  // the loadout's name
  std::optional<Loadout> loadout;
  AppliedLoadout outcome;
};
// The workspace of the projects root, the loadout by name, the catalogue
// and the adapter; the arguments gain the adapter's (Claude's too) and,
// for Claude, the merged settings. The sentence that stops the launch.
Result<LaunchPlan, std::string> apply(const fs::path& projects_root, const LaunchRequest& req,
                                      std::vector<std::string>& args, const std::optional<fs::path>& start_folder);
// {id, agent, args, settings, env, pluginDir, skills, agents, honoured,
// unsupported, warnings}.
json::Value outcome_json(const LaunchPlan& plan, const std::string& agent);

}  // namespace rez::loadouts
