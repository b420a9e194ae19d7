#pragma once
// Writing a seat into its project before its agent program starts: the MCP
// configuration, the settings that let the program start the project's
// servers, the enabled skills, the sub-agent files of the roles and the
// session's instructions. Every file is recorded in .rez/materialized.json
// with the digest of what was written, a file is only replaced while it
// still holds exactly that, and every file is kept out of git through
// .git/info/exclude. One materialization runs at a time in the process.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::agent_roles {
struct Role;
}

namespace rez::materialize {

namespace fs = std::filesystem;

// The parts of an agent role a materialization reads.
struct Role {
  std::string id;
  std::string label;
  std::string instructions;
  bool subagent = false;
  bool builtin = false;
  std::optional<std::vector<std::string>> skills, mcp, tools;  // none: inherit
  std::optional<std::string> doc_format;                       // "mdx", "md"
};
// The parts of a stored role a materialization reads.
Role role_of(const agent_roles::Role& r);

// The parts of a loadout a materialization reads.
struct LoadoutSelection {
  std::optional<std::vector<std::string>> mcp;
  std::optional<std::vector<std::string>> rez_toolsets;
  bool lean = false;  // isolation "lean"
};

struct MaterializeRequest {
  fs::path root;           // the projects root
  std::string project_id;
  fs::path workdir;        // the seat's working folder
  std::string agent;       // may be empty when not launching
  std::string instructions;
  std::optional<Role> role;
  std::optional<std::string> task;
  std::optional<LoadoutSelection> loadout;
};

struct FromSpace {
  std::vector<std::string> skills, mcp;
};

struct Materialized {
  std::vector<std::string> files;     // every key of the new record, ascending
  std::vector<std::string> warnings;  // in the order they arose
  fs::path instructions_file;         // .rez/agents/<agent>.md (written only when launching)
  fs::path mcp_config;                // .mcp.json, or the seat's own .rez/agents/<agent>.mcp.json
  FromSpace from_space;
  std::map<std::string, std::string> vault_refs;  // exposed name -> reference
  bool markdown = false;                          // the seat writes Markdown (else MDX)

  // {"files", "warnings", "fromSpace": {"skills", "mcp"}}: the `materialized`
  // member of a seat start's answer.
  json::Value reply_json() const;
};

// The run. `skills` and `mcp` are the project document's enabled lists;
// `launching` is true when a session is about to start in the seat (then
// the instructions file is written and a conflicting project .mcp.json gets
// the seat its own file). The error text of a failure that ended the run.
Result<Materialized, std::string> materialize(const MaterializeRequest& req, const std::vector<std::string>& skills,
                                              const std::vector<std::string>& mcp, bool launching);

// The seat start's run: the agent name checked first (its sentence), then
// materialize with `launching` true. The project's lists are read from its
// document when not given.
Result<Materialized, std::string> materialize_seat(const MaterializeRequest& req,
                                                   std::optional<std::vector<std::string>> skills = std::nullopt,
                                                   std::optional<std::vector<std::string>> mcp = std::nullopt);

// The same run as the project's routes make it after a change of its
// skills or MCP servers: only for a project materialized before (its
// .rez/materialized.json names an MCP configuration), not launching, in the
// folder agents work in. Null when there is nothing to refresh, else
// {files, warnings, fromSpace} or {"warnings": ["could not re-materialize: <error>"]}.
json::Value rematerialize_project(const fs::path& root, const std::string& project_id, const fs::path& workdir);

}  // namespace rez::materialize
