#pragma once
// Agent roles as the person keeps them: one JSON file per role in the
// projects root's `agent-roles` folder (`workspace/agent-roles` in the
// workspace layout): the 33 built-in roles seeded into it, lookup, listing,
// saving with its checks, and deletion with the `.removed` record that
// keeps a deleted built-in role from coming back. Roles are data only:
// nothing in a role is ever run.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::agent_roles {

namespace fs = std::filesystem;

// The format a role's seat writes documents in: its words are matched
// exactly ("MDX" or "markdown" are refused, never folded).
enum class DocFormat { Mdx, Md };
const json::Words<DocFormat>& json_words(DocFormat);
std::string_view word(DocFormat f);

struct Role {
  std::string id;
  std::string label;
  std::string profile;
  std::string instructions;
  std::optional<std::vector<std::string>> skills, mcp;  // none: the project's set
  bool subagent = false;
  bool builtin = false;
  std::optional<std::vector<std::string>> tools;
  std::optional<DocFormat> doc_format;  // none: the project's, then the workspace's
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

// ---- the role store: every operation seeds first; errors are sentences.
using Outcome = Status;

// The 33 built-in records, in table order, built anew on each call.
std::vector<Role> builtin_roles();
// SHA-256 (64 lowercase hex digits) of the instructions, one NUL byte and
// the compact JSON of the tools value (an array of texts, or null).
std::string content_digest(std::string_view instructions, const json::Value& tools);
// Writes missing built-in roles (unless deleted on purpose), adds tool sets
// to older built-in files, brings unedited built-in files up to date.
Outcome seed(const fs::path& root);
// <roles folder>/<id>.json, or the role id sentence.
Result<fs::path> role_path(const fs::path& root, std::string_view id);
fs::path removed_path(const fs::path& root);
Result<Role> find(const fs::path& root, std::string_view id);
// Seeded, then every readable role as `list` gives them.
Result<std::vector<Role>> list_roles(const fs::path& root);
// The save checks in order, then the file written whole.
Outcome save(const fs::path& root, const Role& role);
Outcome remove(const fs::path& root, std::string_view id);
// The save checks alone (label, instructions, profile, skills, mcp, tools).
Outcome check_role(const Role& role);

// Every readable role, by file name in byte order; a file that is not one
// (not a small regular file, not a role record, an id that breaks the rule)
// is skipped with the line "[roles] skipping <path>: not a readable role"
// on the error output. A folder that cannot be listed gives none.
std::vector<Role> list(const fs::path& root);

}  // namespace rez::agent_roles
