#pragma once
// What differs between two versions of one file of a project's data, for a
// person: per-field changes of records and JSON documents (the top-level
// "hlc" and "updatedAt" left out), changed body text with a few words of
// context, a short listing where nothing better applies, and a summary.
// Pure computation: every input gives a result.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::sync::diff {

enum class DiffKind { Record, Json, Text, Lines, Created, Deleted, Same };
enum class ChangeOp { Changed, Added, Removed };
enum class ChunkOp { Equal, Insert, Delete };

struct FieldChange {
  std::string key;
  ChangeOp op = ChangeOp::Changed;
  std::optional<json::Value> before, after;
  std::vector<json::Value> added, removed;
};

struct DiffChunk {
  std::string text;
  ChunkOp op = ChunkOp::Equal;
  bool operator==(const DiffChunk&) const = default;
};

struct DiffLine {
  std::string text;
  char op = ' ';  // ' ', '-' or '+'
  bool operator==(const DiffLine&) const = default;
};

struct FileDiff {
  DiffKind kind = DiffKind::Same;
  std::vector<FieldChange> fields;
  std::vector<DiffChunk> body;
  std::vector<DiffLine> lines;
  std::string text;
};

FileDiff diff_file(std::string_view path, const std::optional<std::string>& old_text,
                   const std::optional<std::string>& new_text);
// The same comparison with the changed stretches of a body or text told word
// by word (whitespace runs and word runs). Comparing two stretches costs the
// product of their word counts; once the whole comparison would pass
// word_pairs, the two texts are compared in lines instead (kind Lines).
inline constexpr std::size_t kWordPairs = 16'000'000;
FileDiff words(std::string_view path, const std::optional<std::string>& old_text,
               const std::optional<std::string>& new_text, std::size_t word_pairs = kWordPairs);
void diff_json(const std::string& path, const json::Value* a, const json::Value* b, std::vector<FieldChange>& out);
std::vector<DiffChunk> chunk_diff(std::string_view a, std::string_view b);
std::vector<DiffLine> hunk_lines(std::string_view a, std::string_view b);
std::string show_value(const json::Value& v);
// {"kind", "fields", "body", "lines", "text"}
json::Value to_json(const FileDiff& d);

}  // namespace rez::sync::diff
