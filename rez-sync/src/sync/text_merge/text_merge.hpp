#pragma once
// Line-based three-way merge of texts. It never fails and never writes
// conflict markers: where both sides changed the same lines differently the
// preferred side's version of that stretch is taken and the result is marked
// conflicted. Also the small helpers for lists of stamped JSON items.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::merge_text {

// A line ends with "\n" and includes it; the last line may lack it. Lines
// refer into the text they were cut from.
using Line = std::string_view;

// One change against the base: base lines [base_start, base_end) become
// `lines` (empty for a deletion; base_start == base_end for an insertion).
struct LineHunk {
  std::size_t base_start = 0;
  std::size_t base_end = 0;
  std::vector<Line> lines;
};

struct MergedText {
  std::string text;
  bool conflicted = false;
};

// Cuts a text after every line feed. An empty text has no lines.
std::vector<Line> split_lines(std::string_view text);

// The changes that turn `base` into `other`, in ascending base order: a
// shortest edit script, and where repeated lines let an edit stand in more
// than one place, at the one place git's diff also puts it (beside a change
// of the other text when it can be, else as low as it goes).
std::vector<LineHunk> diff_lines(std::span<const Line> base, std::span<const Line> other);

// What base lines [from, to) become when `hunks` (all inside that stretch,
// in order) are applied.
std::vector<Line> apply_hunks(std::span<const Line> base, std::size_t from, std::size_t to,
                              std::span<const LineHunk> hunks);

MergedText merge(std::string_view base, std::string_view ours, std::string_view theirs,
                 bool prefer_theirs);

// The item's "hlc" member when it is a string, else the empty text.
std::string hlc_of(const json::Value& item);

// Items with a repeated "id" dropped (first wins), then stably sorted by stamp.
std::vector<json::Value> merge_items(std::vector<json::Value> items);

}  // namespace rez::merge_text
