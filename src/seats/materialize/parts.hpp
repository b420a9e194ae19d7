#pragma once
// The steps of a seat materialization, each usable on its own: the MCP
// documents, the careful file writes and the record, the exclude lines,
// the project's own .mcp.json against the shipped servers, the selection
// of skills and servers, the instructions and sub-agent texts.
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "seats/materialize/materialize.hpp"
#include "seats/materialize/run.hpp"
#include "base/json/value.hpp"

namespace rez::config {
struct PlanningDefaults;
}

namespace rez::materialize {

// ---- MCP configuration documents -------------------------------------------

// Each pair as a string member, in the map's order.
json::Value string_map_json(const std::map<std::string, std::string>& m);
// One server's entry: type, then url/headers or command/args/env; the
// Windows package runners are wrapped in `cmd /c` only under Windows rules.
json::Value server_json(const ServerDef& d, const std::optional<std::vector<std::string>>& toolsets,
                        bool windows_rules = false);
// Two-space pretty JSON; empty when it cannot be rendered.
std::string pretty_json(const json::Value& v);
// {"mcpServers": {...}} of the named servers in the order asked; a name not
// in the list or not startable is a warning when `warnings` is given.
// Tool sets go to "rez" only.
std::string mcp_servers_document(const std::vector<ServerDef>& servers, const std::vector<std::string>& names,
                                 std::vector<std::string>* warnings,
                                 const std::optional<std::vector<std::string>>& toolsets, bool shared);

// ---- files and the record ----------------------------------------------------

inline constexpr std::uint64_t kPlainFileCap = 2'097'152;

// What a path holds, read without following links, without blocking on a
// FIFO: absent, not plain (a folder, a link, anything but a regular file,
// over 2 MiB, unreadable) or its bytes.
struct ExistingFile {
  enum Kind { Absent, NotPlain, Bytes } kind = Absent;
  std::string bytes;
};
ExistingFile read_existing(const fs::path& path);
// True when a folder between root and path is a symbolic link.
bool is_behind_link(const fs::path& root, const fs::path& path);

// Key of a path -> SHA-256 hex of what the system wrote there.
using MaterializedRecord = std::map<std::string, std::string>;
// Lenient: missing, unreadable or not an object of texts reads empty.
MaterializedRecord read_record(const fs::path& record_path);
// Creates the missing parent folders, then writes the text whole.
Result<void, std::string> write_file(const fs::path& path, std::string_view text);
// Writes the text whole to `target` below `base` through folders opened one
// by one without following links (missing ones made); 0, or the errno
// (ELOOP or ENOTDIR: a link on the way or in the file's place).
int write_beneath(const fs::path& base, const fs::path& target, std::string_view text);
// Removes emptied folders upward from the removed file, never `stop`.
void prune_empty_parents(const fs::path& removed, const fs::path& stop);
// Whether a key of the record names .mcp.json or lies under /.rez/agents/.
bool record_names_mcp_config(const fs::path& record_path);

struct FileEntry {
  fs::path path;
  std::string content;
};

// What the write and stale passes are handed.
struct WriteContext {
  fs::path project;         // the project folder
  fs::path system;          // its .rez folder
  fs::path settings;        // its .claude/settings.json
  MaterializedRecord previous;
  std::optional<fs::path> seat_mcp_file;  // only when launching
  std::vector<std::string> enabled_skills;
  bool project_markdown = false, seat_markdown = false;
  bool lean = false;
  bool enable_project_servers = true;  // settings ask for the project's servers
};
// The write pass, the stale pass and the record; the text of a failure.
Result<MaterializedRecord, std::string> write_entries(const std::vector<FileEntry>& entries, const WriteContext& cx,
                                                      std::vector<std::string>& warnings);

// The one lock every seat writer holds from reading the record to writing
// it, for every project, so that no two lose each other's entries.
std::mutex& record_lock();

// ---- git exclude --------------------------------------------------------------

// The paths of `rels` (relative to the folder) that its repository tracks,
// or a file below them; none outside a repository.
std::set<std::string> tracked_paths(const fs::path& folder, const std::vector<std::string>& rels);

// The exclude patterns of the record's keys (a skill's files as its folder).
std::vector<std::string> exclude_patterns(const fs::path& project, const MaterializedRecord& record);
void update_git_exclude(const fs::path& project, const MaterializedRecord& record, std::vector<std::string>& warnings);
// Appends the missing, untracked patterns to the repository's exclude file
// (one `git ls-files` for all of them).
void write_git_exclude(const fs::path& project, const std::vector<std::string>& patterns,
                       std::vector<std::string>& warnings);

// ---- the project's own .mcp.json --------------------------------------------

struct ProjectMcpConflict {
  json::Object servers;  // the file's mcpServers (empty when unreadable)
  std::vector<std::string> names;  // redefined shipped servers, or "(unreadable file)", "mcpServers"
};
std::optional<ProjectMcpConflict> project_mcp_conflicts(const fs::path& mcp_file, const fs::path& record_path,
                                                        const std::vector<ServerDef>& servers);
// The seat health check's sentence, none when all is well.
std::optional<std::string> check_mcp_config(const fs::path& root, std::string_view project_id, std::string_view agent,
                                            const fs::path& workdir);

// ---- selection -------------------------------------------------------------------

struct EnabledSets {
  std::vector<std::string> skills, mcp;
  FromSpace added;
};
EnabledSets enabled_sets(const fs::path& root, std::string_view project_id, const std::vector<std::string>& skills,
                         const std::vector<std::string>& mcp, const FromSpace& additions,
                         std::vector<std::string>& warnings);
// The requested names the list holds (requested order), and those it does not.
std::pair<std::vector<std::string>, std::vector<std::string>> narrow(
    const std::vector<std::string>& names, const std::optional<std::vector<std::string>>& requested);

struct Selection {
  std::vector<std::string> project_mcp, seat_mcp, skills;
  std::optional<std::vector<std::string>> toolsets;
  bool lean = false;
};
Selection select(const EnabledSets& sets, const std::optional<Role>& role,
                 const std::optional<LoadoutSelection>& loadout, bool seat_markdown,
                 const std::vector<ServerDef>& servers, std::vector<std::string>& warnings);

// ---- instructions and sub-agents ---------------------------------------------

// The 21 tools a read-only sub-agent may not use.
const std::vector<std::string>& read_only_tools();
struct BuiltinRoleEntry {
  std::string description;
  std::string tier;  // heavy, medium, light
  bool read_only = false;
  bool not_a_subagent = false;
};
std::string subagent_markdown(const Role& role, const BuiltinRoleEntry* entry = nullptr,
                              const std::optional<std::string>& model = std::nullopt);

struct InstructionsInput {
  fs::path root;
  std::string project_id;
  std::optional<Role> role;
  std::optional<std::string> task;
  std::string extra;
  bool markdown = false;
  std::string charter;
  const config::PlanningDefaults* planning = nullptr;  // none: no workspace document
};
std::string instructions_text(const InstructionsInput& in);

// Vault references (${vault:...}) in the named servers' env and header
// values: exposed name -> reference, or the sentence that ends the run.
Result<std::map<std::string, std::string>, std::string> collect_server_refs(const std::vector<ServerDef>& servers,
                                                                           const std::vector<std::string>& names);

}  // namespace rez::materialize

namespace rez::instructions {
// The "House defaults" section of the person's planning defaults; none when
// neither the task format nor the folder structure is set.
std::optional<std::string> house_defaults(const config::PlanningDefaults& planning);
}  // namespace rez::instructions
