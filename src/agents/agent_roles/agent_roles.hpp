#pragma once
// Agent roles as the person keeps them: one JSON file per role in the
// projects root's `agent-roles` folder (`workspace/agent-roles` in the
// workspace layout), read and listed. The built-in role table and its
// seeding, saving and deletion belong to the role store, which is not part
// of this tree yet; until it is, the list holds the person's own files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::agent_roles {

namespace fs = std::filesystem;

struct Role {
  std::string id;
  std::string label;
  std::string profile;
  std::string instructions;
  std::optional<std::vector<std::string>> skills, mcp;  // none: the project's set
  bool subagent = false;
  bool builtin = false;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::string> doc_format;  // "mdx" or "md"
  static const json::Record<Role>& json_record();
};

// The role id rule's sentence, none when the id passes: 1 to 32 characters,
// a lowercase ASCII letter first, then lowercase letters, digits, '_', '-'.
std::optional<std::string> check_id(std::string_view id);

// What a sub-agent file of one of the eleven built-in review and repair
// roles says beyond the role itself, for a role marked built-in: whether
// the sub-agent may not edit, and whether the role is kept out of the
// sub-agent files (all but reviewer, build-fixer, refactorer, doc-keeper).
struct BuiltinEntry {
  bool read_only = false;
  bool not_a_subagent = false;
};
std::optional<BuiltinEntry> builtin_entry(const Role& role);

fs::path roles_dir(const fs::path& root);

// Every readable role, by file name in byte order; a file that is not one
// (not a small regular file, not a role record, an id that breaks the rule)
// is skipped with the line "[roles] skipping <path>: not a readable role"
// on the error output. A folder that cannot be listed gives none.
std::vector<Role> list(const fs::path& root);

}  // namespace rez::agent_roles
