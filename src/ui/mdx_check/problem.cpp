#include "ui/mdx_check/problem.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::mdx_check {

const json::Record<Problem>& Problem::json_record() {
  static const auto r = json::record<Problem>(
      "MdxProblem", json::field("line", &Problem::line), json::field("col", &Problem::col),
      json::field("rule", &Problem::rule), json::field("message", &Problem::message),
      json::field("fix", &Problem::fix).skip_if_empty());
  return r;
}

Problem problem(std::uint64_t line, std::uint64_t col, std::string_view rule, std::string message,
                std::optional<std::string> fix) {
  return Problem{line, col, std::string(rule), std::move(message), std::move(fix)};
}

LineIndex::LineIndex(std::string_view text) : text_(text) {
  starts_.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      starts_.push_back(i + 1);
    } else if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      starts_.push_back(i + 1);
    }
  }
}

std::pair<std::uint64_t, std::uint64_t> LineIndex::position(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  const auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
  const std::size_t line = static_cast<std::size_t>(after - starts_.begin());  // at least 1: starts_[0] is 0
  // Characters from the line's start up to the one the offset falls in; a
  // character the offset cuts through counts as starting there. A break
  // never sits inside a character, so the line found holds that start.
  std::size_t at = starts_[line - 1];
  std::uint64_t col = 1;
  while (at < offset) {
    const text::Decoded d = text::decode_step(text_.substr(at));
    if (at + d.len > offset) break;
    at += d.len;
    ++col;
  }
  return {line, col};
}

}  // namespace rez::mdx_check

REZ_JSON_RECORD(rez::mdx_check::Problem);
