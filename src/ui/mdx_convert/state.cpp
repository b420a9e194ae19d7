/*
 * Keeps the books of one conversion. The constructor indexes the line starts once, so that later
 * offsets turn into line numbers by binary search, and the passes then append edits, notes and
 * leftovers. The source itself is not changed here.
 */
#include "ui/mdx_convert/state.hpp"

#include <algorithm>

#include "base/json/record.hpp"

namespace rez::mdx_convert {

const json::Record<ConvertChange>& ConvertChange::json_record() {
  // Built once, on the first call, and shared afterwards. The fields are listed in the order in
  // which the answer shows them.
  static const auto r =
      json::record<ConvertChange>("ConvertChange", json::field("line", &ConvertChange::line),
                                  json::field("kind", &ConvertChange::kind), json::field("note", &ConvertChange::note));
  return r;
}

const json::Record<UnconvertedItem>& UnconvertedItem::json_record() {
  static const auto r = json::record<UnconvertedItem>("Unconverted", json::field("line", &UnconvertedItem::line),
                                                      json::field("what", &UnconvertedItem::what),
                                                      json::field("why", &UnconvertedItem::why));
  return r;
}

ConvertState::ConvertState(std::string_view t, const mdx_check::MdxContract& c) : text(t), contract(c) {
  line_starts.push_back(0);
  for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    line_starts.push_back(i + 1);
    // One CR LF anywhere decides the line end for all inserted lines, even in a text that mixes
    // both kinds.
    if (i > 0 && text[i - 1] == '\r') newline = "\r\n";
  }
  if (newline.empty()) newline = "\n";
}

std::uint64_t ConvertState::line_of(std::uint64_t offset) const {
  // The last line start at or before the offset.
  const auto it = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
  return static_cast<std::uint64_t>(it - line_starts.begin());
}

std::uint64_t ConvertState::line_start_of(std::uint64_t offset) const { return line_starts[line_of(offset) - 1]; }

void ConvertState::change(std::uint64_t line, std::string_view kind, std::string note) {
  changes.push_back(ConvertChange{line, std::string(kind), std::move(note)});
}

void ConvertState::leave(std::uint64_t line, std::string what, std::string why) {
  unconverted.push_back(UnconvertedItem{line, std::move(what), std::move(why)});
}

void ConvertState::edit(std::uint64_t start, std::uint64_t end, std::string replacement) {
  // Kept in step with `edits`; an edit pushed straight into the vector would leave this value
  // behind.
  edits_reach = std::max(edits_reach, end);
  edits.push_back(Edit{std::move(replacement), start, end});
}

}  // namespace rez::mdx_convert

REZ_JSON_RECORD(rez::mdx_convert::ConvertChange);
REZ_JSON_RECORD(rez::mdx_convert::UnconvertedItem);
