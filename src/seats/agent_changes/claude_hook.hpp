#pragma once
// Claude Code's PostToolUse payload of a file-editing tool call ("Write",
// "Edit", "MultiEdit", "NotebookEdit") as one agent change record: which
// file, the digests before and after, a unified patch with its counts, and
// whether the patch may be kept. Pure computation on the payload, plus a
// read of a notebook file; nothing is written.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "seats/agent_changes/change.hpp"
#include "base/json/value.hpp"

namespace rez::agent_changes {

// One hunk of a unified patch; lines carry their ' ', '-' or '+' mark.
struct Hunk {
  std::uint64_t old_start = 0, old_lines = 0, new_start = 0, new_lines = 0;
  std::vector<std::string> lines;
};
using Hunks = std::vector<Hunk>;

// none when `old` does not occur; else every occurrence (replace_all) or
// the first replaced.
std::optional<std::string> apply_edit(std::string_view text, std::string_view old, std::string_view replacement,
                                      bool replace_all);
// The line-diff hunks between two texts, with three lines of context.
Hunks patch_line_hunks(std::string_view before, std::string_view after);
// One hunk adding every line of the text; none for an empty text.
Hunks new_file_hunks(std::string_view text);
// The structured hunks when there are any; else the line diff of the two
// texts when both exist; else one hunk replacing `old` by `replacement`.
Hunks edit_hunks(const Hunks& structured, const std::optional<std::string>& before,
                 const std::optional<std::string>& after, std::string_view old, std::string_view replacement);
// One hunk adding the cell's new source lines; none for a delete.
Hunks notebook_hunks(std::string_view edit_mode, std::string_view cell_id, std::string_view cell_type,
                     std::string_view new_source);
struct Patch {
  std::string text;
  std::uint32_t adds = 0, dels = 0;
};
// "--- /dev/null" for a new file, else "--- a/{path}"; "+++ b/{path}"; the hunks.
Patch render_patch(std::string_view path, bool new_file, const Hunks& hunks);

// The trimmed id when it is 1-64 ASCII letters, digits or "-./:_".
std::optional<std::string> valid_prompt_id(std::string_view text);
// The path relative to root (a relative path joined to cwd first), with "/"
// separators; none when it is not under root.
std::optional<std::string> relative_path(const std::filesystem::path& path, const std::filesystem::path& root,
                                         const std::filesystem::path& cwd);
// "~/" and the rest under the home folder, else the path unchanged.
std::string display_path(const std::filesystem::path& path);
// The canonical form of the deepest existing ancestor with the rest appended.
std::filesystem::path canonical_lenient(const std::filesystem::path& path);

struct ProjectContext {
  std::optional<std::string> worktree;
  std::filesystem::path root;
  std::filesystem::path cwd;
  // canonical_lenient(root), when the caller resolved it once for many calls.
  std::optional<std::filesystem::path> resolved_root;
};
struct SeatContext {
  std::optional<std::string> seat, orch_id, orch_node, orch_dispatch;
};

// The payload's first member of `names` that holds a text.
std::optional<std::string> first_text(const json::Value& payload, std::initializer_list<std::string_view> names);
bool is_bash_tool_event(const json::Value& payload);
bool is_edit_tool_event(const json::Value& payload);

// (path text, outside) of the changed file.
std::pair<std::string, bool> claude_project_path(const std::string& path, const ProjectContext& project);
// Empty or one record.
std::vector<AgentChange> claude_change_from_hook(const json::Value& payload, const ProjectContext& project,
                                                 const SeatContext& seat, std::int64_t capture_ms);

}  // namespace rez::agent_changes
