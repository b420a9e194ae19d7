/*
 * Chooses where a question's facts come from by matching fixed phrases, and turns the bracketed
 * numbers in an answer back into the passages they name. Routing normalizes the question once and
 * tests each phrase list against that padded text, so the phrase matcher depends on the
 * normalizer's exact output. Citation parsing first collects numbers in order of first mention,
 * then maps them onto the passage list and merges repeats of one item. Nothing is kept between
 * calls except constant tables.
 */
#include "planning/find/ask.hpp"

#include <algorithm>

#include "base/text/text.hpp"

namespace rez::find {

const json::Record<Citation>& Citation::json_record() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers.
  static const auto r = json::record<Citation>(
      "Citation", json::field("n", &Citation::n), json::field("also", &Citation::also).defaulted().skip_if_empty(),
      json::field("projectId", &Citation::project_id), json::field("projectTitle", &Citation::project_title).defaulted(),
      json::field("kind", &Citation::kind), json::field("id", &Citation::id), json::field("title", &Citation::title),
      json::field("path", &Citation::path).skip_if_empty(), json::field("line", &Citation::line).skip_if_empty());
  return r;
}

std::string_view route_name(QuestionRoute r) {
  switch (r) {
    case QuestionRoute::Status: return "status";
    case QuestionRoute::Memory: return "memory";
    // Leaves the switch for the shared return below, which also answers for a value outside the
    // enum.
    case QuestionRoute::Kg: break;
  }
  return "kg";
}

namespace {

// One code point from s at i (advancing i); a bad byte reads as itself.
char32_t next_cp_ask(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 110 is two bytes, 1110 three, 11110 four. A stray
  // continuation byte counts as one.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte, which keeps the loop below
  // within s.
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  // Each further byte adds six bits: E2 80 99 goes 0x2, 0x80, 0x2019.
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Phrases must be written as normalize_question leaves text: lower case, straight apostrophes,
// single spaces. A match here settles on status without the graph, while a match only in the loose
// list brings the graph in too.
const std::vector<std::string_view> kFirmStatus = {
    "how far", "what's left", "whats left", "what is left", "what remains", "remaining", "remain", "how many tasks",
    "tasks left", "progress", "blocked", "blocker", "blockers", "done", "percent", "how close", "left to do"};
const std::vector<std::string_view> kLooseStatus = {"how many", "status", "to go"};
const std::vector<std::string_view> kMemory = {"why", "decided", "decision", "decisions", "chose",
                                               "choose", "chosen", "pick", "picked", "rationale",
                                               "reasoning", "reason for", "trade-off", "tradeoff", "instead of"};

}  // namespace

// "What’s left?" becomes " what's left ". Text without a word character gives a single space,
// which no phrase matches.
std::string normalize_question(std::string_view text) {
  const std::string lower = text::to_lower(text);
  std::string out = " ";
  bool last_sep = false, last_word = false;
  for (std::size_t i = 0; i < lower.size();) {
    char32_t cp = next_cp_ask(lower, i);
    if (cp == U'\u2018' || cp == U'\u2019') cp = U'\'';
    // Hyphen and apostrophe count as word characters, so "trade-off" and "what's" stay whole and
    // can match their phrases.
    const bool word = (cp < 0x80 && (std::isalnum(static_cast<int>(cp)) != 0)) ||
                      (cp > 0xA9 && text::is_alphabetic(cp)) || (cp > 0xB1 && text::is_numeric(cp)) || cp == U'-' ||
                      cp == U'\'';
    if (word) {
      out += text::encode_utf8(cp);
      last_sep = false;
      last_word = true;
    } else {
      // The size test stops leading separators from adding a second space to the opening one.
      if (!last_sep && out.size() > 1) out += ' ';
      last_sep = true;
      last_word = false;
    }
  }
  if (last_word) out += ' ';
  return out;
}

bool has_phrase(std::string_view normalized, const std::vector<std::string_view>& phrases) {
  // The spaces around the phrase force whole-word matches: "done" is not found in " abandoned ".
  for (auto p : phrases)
    if (normalized.find(" " + std::string(p) + " ") != std::string_view::npos) return true;
  return false;
}

// "How many pages?" gives status and kg; "How many are blocked?" gives status alone, because the
// firm list is tried first; "Why is it blocked?" gives status and memory.
std::vector<QuestionRoute> route_question(std::string_view question) {
  const std::string n = normalize_question(question);
  std::vector<QuestionRoute> out;
  bool add_kg = false;
  if (has_phrase(n, kFirmStatus)) out.push_back(QuestionRoute::Status);
  else if (has_phrase(n, kLooseStatus)) {
    out.push_back(QuestionRoute::Status);
    add_kg = true;
  }
  if (has_phrase(n, kMemory)) out.push_back(QuestionRoute::Memory);
  if (add_kg || out.empty()) out.push_back(QuestionRoute::Kg);
  return out;
}

namespace {

std::optional<std::uint64_t> whole_number_ask(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Eighteen digits always fit in 64 bits, so the sum below cannot overflow.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// The parts of a piece split at every "-" and "–", trimmed.
std::vector<std::string_view> range_parts_ask(std::string_view piece) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < piece.size();) {
    if (piece[i] == '-') {
      parts.push_back(text::trim(piece.substr(start, i - start)));
      start = i = i + 1;
    } else if (piece.substr(i, 3) == "\u2013") {
      parts.push_back(text::trim(piece.substr(start, i - start)));
      start = i = i + 3;
    } else {
      ++i;
    }
  }
  // The tail is pushed even when empty, so the result has at least one part and the caller may
  // read parts[0] unchecked. "-3" gives an empty part and "3".
  parts.push_back(text::trim(piece.substr(start)));
  return parts;
}

bool group_chars_ok_ask(std::string_view inner) {
  for (std::size_t i = 0; i < inner.size();) {
    const char c = inner[i];
    if ((c >= '0' && c <= '9') || c == ' ' || c == ',' || c == '-') ++i;
    else if (inner.substr(i, 3) == "\u2013") i += 3;
    else return false;
  }
  return true;
}

}  // namespace

std::vector<Citation> parse_citations(std::string_view answer, const std::vector<Citation>& passages) {
  std::vector<std::uint64_t> named;
  auto name = [&](std::uint64_t m) {
    if (std::find(named.begin(), named.end(), m) == named.end()) named.push_back(m);
  };
  for (std::size_t at = 0; (at = answer.find('[', at)) != std::string_view::npos;) {
    const std::size_t close = answer.find(']', at + 1);
    if (close == std::string_view::npos) break;
    const std::string_view inner = answer.substr(at + 1, close - at - 1);
    // Moved on before the checks, so a rejected group is skipped whole and the search always
    // advances.
    at = close + 1;
    if (inner.empty() || inner.size() > 24 || !group_chars_ok_ask(inner)) continue;
    std::size_t s = 0;
    // The bound includes the size so that an empty last piece, as in "2,", is still visited; it
    // fails as a number and is passed over.
    while (s <= inner.size()) {
      std::size_t comma = inner.find(',', s);
      if (comma == std::string_view::npos) comma = inner.size();
      auto parts = range_parts_ask(text::trim(inner.substr(s, comma - s)));
      s = comma + 1;
      auto first = whole_number_ask(parts[0]);
      if (!first) continue;
      if (parts.size() == 1) {
        name(*first);
        continue;
      }
      auto second = whole_number_ask(parts[1]);
      // A reversed range, or one of more than twenty numbers, is dropped whole: "1-20" is kept,
      // "1-21" names nothing.
      if (!second || *second < *first || *second - *first > 19) continue;
      for (std::uint64_t m = *first; m <= *second; ++m) name(m);
    }
  }
  std::vector<Citation> out;
  for (std::uint64_t m : named) {
    // Numbers without a passage are dropped here, before m - 1 is used as an index.
    if (m == 0 || m > passages.size()) continue;
    const Citation& p = passages[m - 1];
    // If passages 1 and 3 are the same item, "[3, 1]" yields one citation, copied from passage 3,
    // with 1 added to its also list.
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const Citation& c) { return c.project_id == p.project_id && c.id == p.id; });
    if (it == out.end()) {
      out.push_back(p);
    } else if (m != it->n && std::find(it->also.begin(), it->also.end(), m) == it->also.end()) {
      it->also.push_back(static_cast<std::uint32_t>(m));
    }
  }
  return out;
}

// A missing path or line is written as null, so both keys are present in every result.
json::Value citation_ref(const Citation& c) {
  return json::Value(json::Object{{"source", c.kind},
                                  {"id", c.project_id + "::" + c.id},
                                  {"projectId", c.project_id},
                                  {"nodeId", c.id},
                                  {"kind", c.kind},
                                  {"title", c.title},
                                  {"path", c.path ? json::Value(*c.path) : json::Value(nullptr)},
                                  {"line", c.line ? json::Value(static_cast<std::uint64_t>(*c.line)) : json::Value(nullptr)},
                                  {"ref", json::Value(json::Object{})}});
}

}  // namespace rez::find
