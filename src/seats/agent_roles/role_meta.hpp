#pragma once
// The eleven built-in agent roles beyond their records: each one's model
// tier, whether it may change files, where its definition came from, what
// its answer must contain and the description its agent file carries; and
// the restriction that keeps a read-only role run in Claude Code from
// editing files and from the system's write-side git tools.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seats/agent_roles/agent_roles.hpp"

namespace rez::role_meta {

struct BuiltinRole {
  std::string name, tier;  // tier: heavy, medium or light
  std::string source_collection, source_revision, source_licence;
  std::vector<std::string> source_files, output_contract;
  bool read_only = false;
  std::string description;
};

// The catalogue in its fixed order.
const std::vector<BuiltinRole>& catalogue();
// The 21 tools a read-only role may not use: the agent program's four
// file-editing tools, then the write-side git tools of the system's MCP server.
const std::vector<std::string>& read_only_tools();

// The row of a role marked built-in whose id names one; a custom role that
// only shares a name gets none.
const BuiltinRole* builtin_role(const agent_roles::Role& role);
// The model id of a tier ("medium" -> claude-sonnet-5-5); none for an unknown tier.
std::optional<std::string> tier_model(std::string_view tier);
// For a read-only built-in role run as "claude": the read-only tools merged
// into the disallowed-tools option of `args` (appended when there is none).
// Whether it was applied.
bool restrict_git_tools(const agent_roles::Role* role, std::string_view program, std::vector<std::string>& args);
// The names of a disallowed-tools value: its pieces between ',' and ' ', empty ones dropped.
std::vector<std::string> split_tool_list(std::string_view value);
// The value's names (split_tool_list) with the read-only tools added,
// joined with ','.
std::string merge_disallowed_tools(std::string_view value);

}  // namespace rez::role_meta
