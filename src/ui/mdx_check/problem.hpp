#pragma once
// One finding of an MDX check, and the map from byte offsets to lines and
// columns that places it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::mdx_check {

// Members in this order; "fix" only when there is one.
struct Problem {
  std::uint64_t line = 1;  // from 1
  std::uint64_t col = 1;   // from 1, in Unicode scalar values
  std::string rule;
  std::string message;
  std::optional<std::string> fix;
  bool operator==(const Problem&) const = default;
  static const json::Record<Problem>& json_record();
};

// The JSON form every MDX check reports.
using MdxProblem = Problem;

Problem problem(std::uint64_t line, std::uint64_t col, std::string_view rule, std::string message,
                std::optional<std::string> fix = std::nullopt);

// The start offsets of the lines of one text. "\n", "\r\n" and a lone "\r"
// each end a line; a text ending in a break has a last, empty line.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text);
  // (line, col), both from 1. The offset is clamped to the text and moved
  // back to the first byte of the character it falls inside.
  std::pair<std::uint64_t, std::uint64_t> position(std::size_t offset) const;
  std::string_view text() const { return text_; }
  const std::vector<std::size_t>& starts() const { return starts_; }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

}  // namespace rez::mdx_check
