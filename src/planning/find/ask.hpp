#pragma once
// The scoped ask's two fixed steps: where a question's facts come from
// (live status numbers, recorded decisions and notes, the graph's
// passages), decided by whole-word phrases without a model; and the
// numbered references of an answer ([2], [1–3]) read back as citations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace rez::find {

enum class QuestionRoute : std::uint8_t { Status, Memory, Kg };
std::string_view route_name(QuestionRoute r);

// The question lower-cased, runs of separators one space, padded with one
// space on each side; ‘ and ’ count as the apostrophe.
std::string normalize_question(std::string_view text);
bool has_phrase(std::string_view normalized, const std::vector<std::string_view>& phrases);
// In the order status, memory, kg; never empty.
std::vector<QuestionRoute> route_question(std::string_view question);

struct Citation {
  std::uint32_t n = 0;
  std::vector<std::uint32_t> also;
  std::string project_id;
  std::string project_title;
  std::string kind;
  std::string id;
  std::string title;
  std::optional<std::string> path;
  std::optional<std::uint32_t> line;
  static const json::Record<Citation>& json_record();
};

// The passages the answer cites, one citation per item (project and id),
// in order of first mention; passage i (from 0) is number i + 1.
std::vector<Citation> parse_citations(std::string_view answer, const std::vector<Citation>& passages);
json::Value citation_ref(const Citation& c);

}  // namespace rez::find
