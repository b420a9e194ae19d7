/*
 * Callers get hunks from texts or JSON here and hand them to unified_diff, which also counts the
 * added and removed lines.
 */
#pragma once
// Changes of a text as hunks of lines with context, and their unified diff
// text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::agent_changes {

inline constexpr std::size_t kHunkContext = 3;
// Counts context, removed and added lines together, summed over the hunks of one line_hunks call.
inline constexpr std::size_t kHunkLineBudget = 20000;
inline constexpr std::size_t kMaxHunks = 400;

struct ChangeHunk {
  std::vector<std::string> lines;  // each with its sign first: ' ', '-', '+'
  // Starts count from 1; all four at 0 means the place is unknown.
  std::uint32_t oldStart = 0, oldLines = 0, newStart = 0, newLines = 0;
  static const json::Record<ChangeHunk>& json_record();
};

std::vector<ChangeHunk> line_hunks(std::string_view old_text, std::string_view new_text);
ChangeHunk replace_hunk(std::string_view old_text, std::string_view new_text);
std::vector<ChangeHunk> added_file_hunks(std::string_view text);
std::uint32_t json_count(const json::Value& v, std::string_view member);
std::optional<ChangeHunk> hunk_from_json(const json::Value& v);

struct UnifiedDiff {
  std::string text;
  std::uint32_t added = 0, removed = 0;
};
// new_file changes just the header's old side, to /dev/null.
UnifiedDiff unified_diff(std::string_view path, bool new_file, const std::vector<ChangeHunk>& hunks);

}  // namespace rez::agent_changes
