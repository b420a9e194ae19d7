#pragma once
// Which of a repository's own MCP servers the person has approved. A
// project's `.mcp.json` can name any command line; a repository never
// approves its own servers. The store, mcp-approvals.json in the per-user
// configuration folder (0600), maps a canonical `.mcp.json` path and a
// server name to the digest of the entry that was approved: the SHA-256 of
// the entry's compact JSON with keys sorted at every level. An entry whose
// text changed since is no longer approved. The materializer records the
// entries it writes itself (by "rez"); the person approves the rest.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::mcp_approvals {

namespace fs = std::filesystem;

// mcp-approvals.json in the per-user configuration folder.
fs::path store_path();

// 64 lowercase hex digits: SHA-256 of the compact JSON of `entry`, object
// keys sorted by bytes at every level.
std::string digest(const json::Value& entry);

// The path a file is known by in the store: links and "." / ".." resolved
// as far as the path exists.
std::string canonical_file(const fs::path& file);

struct Approval {
  std::string digest;
  std::string by;  // "rez" or "person"
};

// The recorded approval of (file, name); none when there is none or the
// store cannot be read (nothing counts as approved then).
std::optional<Approval> find(const fs::path& file, std::string_view name);

enum class State { Approved, New, Changed };
std::string_view state_word(State s);  // "approved", "new", "changed"

// Approved: the recorded digest equals digest(entry). New: nothing
// recorded. Changed: a digest of another text was recorded.
State state_of(const fs::path& file, std::string_view name, const json::Value& entry);
bool is_approved(const fs::path& file, std::string_view name, const json::Value& entry);

// Records (file, name) -> digest, by "rez" or "person"; re-reads the store
// under one process-wide lock and writes it whole (0600). A store that
// cannot be read or parsed is never overwritten: its sentence.
Status record(const fs::path& file, std::string_view name, std::string_view digest, std::string_view by);
// Drops the approval of (file, name) when there is one.
Status forget(const fs::path& file, std::string_view name);

// ---- the walk over a folder's MCP files --------------------------------------

// A `.mcp.json` found by the walk, with its `mcpServers` object (empty when
// it has none or it is not an object).
struct McpFile {
  fs::path path;
  json::Object servers;
};

// The folder's repository root: the first of the folder and its ancestors
// (8 folders at most, the folder counted) that holds an entry `.git`.
std::optional<fs::path> repository_root(const fs::path& folder);

// The `.mcp.json` files a Claude Code session started in `folder` reads:
// from the folder upward, 8 folders at most, stopping after the repository
// root; without a repository root the folder alone. Only plain files (no
// link, no FIFO) of at most 1 MiB that parse as JSON objects; nearest first.
std::vector<McpFile> walk(const fs::path& folder);

// One server of a walk, as the approvals route shows it.
struct ServerRow {
  std::string file;  // canonical path of its .mcp.json
  std::string name;
  std::string digest;
  State state = State::New;
};
// Every server of the walks from each folder in turn, a file met twice
// listed once, in walk order then the file's own order.
std::vector<ServerRow> rows(const std::vector<fs::path>& folders);
json::Value row_json(const ServerRow& row);                // {file, name, digest, state}
json::Value rows_json(const std::vector<ServerRow>& rows);  // {"servers":[row...]}

// The person's answer for one row of `rows(folders)`: with `approved` the
// current entry is recorded by "person", else its approval is dropped.
// Fails with "<file>: '<name>' changed since it was shown; look at it
// again" (409) when the entry's digest is no longer `digest`, and
// "<file>: no MCP server '<name>' in this project's files" (404) when the
// walks do not find it.
struct Answer {
  int status = 200;
  std::string error;
};
Result<ServerRow, Answer> answer(const std::vector<fs::path>& folders, std::string_view file, std::string_view name,
                                 std::string_view digest, bool approved);

}  // namespace rez::mcp_approvals
