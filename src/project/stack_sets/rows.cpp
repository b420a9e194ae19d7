/*
 * Holds small, stateless steps that each turn one input into a JSON row or a yes or no.
 * lacking_tools works on rows made by report_items; the others stand alone.
 */
#include "project/stack_sets/rows.hpp"

#include <algorithm>
#include <array>

namespace rez::stack_sets {

json::Array lacking_tools(const std::vector<ReportItem>& items, const StackSet& stack) {
  json::Array lacks;
  for (const auto& i : items) {
    if (i.kind != "tool" || i.state == ItemState::Ready) continue;
    // Looked up in the stack by id, not taken from the row's own optional field; a row whose id
    // the stack does not list counts as required.
    const bool optional = std::ranges::any_of(stack.tools, [&](const StackTool& t) { return t.id == i.id && t.optional; });
    lacks.push_back(json::Object{{"id", i.id},
                                 {"why", i.why},
                                 {"reason", i.reason},
                                 {"optional", optional},
                                 {"link", i.fix.link ? json::Value(*i.fix.link) : json::Value()}});
  }
  return lacks;
}

// Trimming touches the ends only: "-the-" becomes "the" and gives no, while "The" gives yes. A
// word of only dashes trims to nothing and gives yes. The array size must equal the number of
// words, as a larger one would add empty entries that match such a word.
bool is_content_word(std::string_view word) {
  static constexpr std::array<std::string_view, 77> kStop = {
      "a",     "an",    "the",   "is",     "are",    "was",   "were",    "be",     "been",   "do",     "does",
      "did",   "done",  "doing", "we",     "us",     "our",   "i",       "you",    "they",   "it",     "its",
      "this",  "that",  "these", "those",  "of",     "for",   "to",      "in",     "on",     "at",     "by",
      "with",  "about", "and",   "or",     "what",   "which", "who",     "whom",   "when",   "where",  "how",
      "far",   "much",  "many",  "can",    "could",  "should", "would",  "will",   "go",     "going",  "get",
      "got",   "there", "here",  "so",     "has",    "have",  "had",     "not",    "any",    "some",   "me",
      "my",    "tell",  "explain", "use",  "used",   "using", "over",    "vs",     "versus", "left",   "still"};
  while (!word.empty() && (word.front() == '-' || word.front() == '\'')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '-' || word.back() == '\'')) word.remove_suffix(1);
  return std::ranges::find(kStop, word) == kStop.end();
}

bool is_open_item(const json::Value& item) {
  const json::Value* status = item.is_object() ? item.find("status") : nullptr;
  return !(status && status->is_string() && status->as_string() == "done");
}

// The numbers are printed as they are, without a range check: 3 of 5 gives "3/5", and 0 of 0 gives
// "0/0".
json::Object progress(const ProgressItem& item) {
  return json::Object{{"label", item.label},
                      {"progress", std::to_string(item.done) + "/" + std::to_string(item.total)}};
}

}  // namespace rez::stack_sets
