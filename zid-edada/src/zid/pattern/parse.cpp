/*
 * Turns pattern text into a Pattern with a hand-written recursive descent parser, and turns a
 * parse failure into a message with a caret. Parser first decodes the text into code points, then
 * run() reads a node term and, until the text ends, an edge step followed by another node term.
 * The methods share one cursor, pos_, which moves forward without backtracking, and the first
 * error ends the parse. Kinds and relations are checked against the registry during the parse.
 * render_error decodes the same text again, so the column in the error must count characters, not
 * bytes.
 */
#include <algorithm>

#include "base/text/text.hpp"
#include "zid/pattern/pattern.hpp"
#include "zid/registry/registry.hpp"

namespace rez::pattern {

namespace {

constexpr std::string_view kEnd = "the end of the pattern";

class Parser {
 public:
  // Advances by at least one byte even when the decoder reports length 0, so the loop ends on any
  // input.
  explicit Parser(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
      const auto d = text::decode_step(text.substr(at));
      cs_.push_back(d.cp);
      at += d.len ? d.len : 1;
    }
  }

  // A returned pattern has one more node than steps: the text may end after a node, but a step
  // must be followed by one.
  Result<Pattern, PatternError> run() {
    Pattern p;
    auto first = node();
    if (!first) return fail_with(std::move(first.error()));
    p.nodes.push_back(std::move(*first));
    for (;;) {
      skip_space();
      if (pos_ >= cs_.size()) return p;
      bool inbound = false;
      // The opening is consumed here, so step() starts just inside the bracket and is told the
      // direction seen so far.
      if (starts_with("<-[")) {
        inbound = true;
        pos_ += 3;
      } else if (starts_with("-[")) {
        pos_ += 2;
      } else {
        return fail_with(error_at(pos_, "an edge: -[rel]-> (out), <-[rel]- (in) or -[rel]- (either way)"));
      }
      auto st = step(inbound);
      if (!st) return fail_with(std::move(st.error()));
      p.steps.push_back(std::move(*st));
      auto n = node();
      if (!n) return fail_with(std::move(n.error()));
      p.nodes.push_back(std::move(*n));
      // Checked after the ninth step and its node are read, so a syntax error inside them is
      // reported before the count.
      if (p.steps.size() > 8) return fail_with(error_at(pos_, "at most 8 edges in a pattern"));
    }
  }

 private:
  static std::string utf8(char32_t c) { return text::encode_utf8(c); }
  std::string slice(std::size_t from, std::size_t to) const {
    std::string s;
    for (std::size_t k = from; k < to; ++k) s += utf8(cs_[k]);
    return s;
  }
  // Takes a 0-based index and stores a 1-based column: the space at index 15 of 'task -[touched]
  // -> file' is reported at column 16.
  PatternError error_at(std::size_t at, std::string expected) const {
    return PatternError{std::move(expected), at < cs_.size() ? "'" + utf8(cs_[at]) + "'" : std::string(kEnd), at + 1};
  }
  void skip_space() {
    while (pos_ < cs_.size() && text::is_whitespace(cs_[pos_])) ++pos_;
  }
  bool starts_with(std::string_view s) const {
    if (pos_ + s.size() > cs_.size()) return false;
    for (std::size_t k = 0; k < s.size(); ++k)
      if (cs_[pos_ + k] != static_cast<char32_t>(s[k])) return false;
    return true;
  }
  // Lets a bare word contain '-' or '<' and still end where a step begins: file:a-b is one word,
  // while task-[touched]->file stops before '-['.
  bool at_step_opening(std::size_t at) const {
    auto is = [&](std::size_t k, char c) { return k < cs_.size() && cs_[k] == static_cast<char32_t>(c); };
    return (is(at, '-') && is(at + 1, '[')) || (is(at, '<') && is(at + 1, '-') && is(at + 2, '['));
  }

  // Splits at the first colon, so the name may contain more of them. The column is that of the
  // term's start, which for a quoted id is the opening quote.
  Result<NodeTerm, PatternError> check_id(const std::string& id, std::size_t start) const {
    const auto colon = id.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == id.size())
      return fail_with(PatternError{"a node id of the form kind:name", "'" + id + "'", start + 1});
    const std::string kind = id.substr(0, colon);
    if (!registry::kind(kind))
      return fail_with(PatternError{
          "an id whose kind is in the graph registry (kg-registry.json: task, epic, feature, file, commit, person, ...)",
          "'" + kind + "' in '" + id + "'", start + 1});
    return NodeTerm(IdNode{id});
  }

  Result<NodeTerm, PatternError> node() {
    skip_space();
    const std::size_t start = pos_;
    if (pos_ < cs_.size() && cs_[pos_] == U'"') {
      ++pos_;
      std::string id;
      for (;;) {
        if (pos_ >= cs_.size())
          return fail_with(PatternError{"a closing '\"' for the quoted id", std::string(kEnd), cs_.size() + 1});
        const char32_t c = cs_[pos_];
        if (c == U'"') {
          ++pos_;
          break;
        }
        // Skips the backslash and lets the code below append the escaped character, so an escaped
        // quote does not end the id.
        if (c == U'\\') {
          ++pos_;
          if (pos_ >= cs_.size() || (cs_[pos_] != U'"' && cs_[pos_] != U'\\'))
            return fail_with(error_at(pos_, "'\\\"' or '\\\\' after a backslash"));
        }
        id += utf8(cs_[pos_]);
        ++pos_;
      }
      return check_id(id, start);
    }
    if (pos_ < cs_.size() && cs_[pos_] == U'*') {
      ++pos_;
      return NodeTerm(AnyNode{});
    }
    while (pos_ < cs_.size() && !text::is_whitespace(cs_[pos_]) && !at_step_opening(pos_)) ++pos_;
    if (pos_ == start)
      return fail_with(error_at(start, "a node: a kind (task), a kind and name (task:t1), a quoted id or '*'"));
    const std::string word = slice(start, pos_);
    // The colon test comes before the split on '|', so task:a|epic is one id with the name a|epic,
    // not two kinds.
    if (word.find(':') != std::string::npos) return check_id(word, start);
    KindsNode k;
    std::size_t piece_start = start;
    // Runs one past the last character so that the final piece is handled too. An empty piece also
    // goes to the registry check: task||epic is refused at column 6.
    for (std::size_t at = start; at <= pos_; ++at) {
      if (at < pos_ && cs_[at] != U'|') continue;
      const std::string piece = slice(piece_start, at);
      if (!registry::kind(piece))
        return fail_with(PatternError{
            "a kind of the graph registry (kg-registry.json: task, epic, feature, file, commit, person, ...)",
            "'" + piece + "'", piece_start + 1});
      if (std::find(k.kinds.begin(), k.kinds.end(), piece) == k.kinds.end()) k.kinds.push_back(piece);
      piece_start = at + 1;
    }
    return NodeTerm(std::move(k));
  }

  // Returns an empty optional when there is no digit, which length() reads as an open bound. The
  // flag big stays set once v passes 32 bits, because v itself may wrap on a longer run of digits.
  Result<std::optional<std::uint32_t>, PatternError> number() {
    const std::size_t start = pos_;
    std::uint64_t v = 0;
    bool big = false;
    while (pos_ < cs_.size() && cs_[pos_] >= U'0' && cs_[pos_] <= U'9') {
      v = v * 10 + (cs_[pos_] - U'0');
      if (v > 0xFFFFFFFFull) big = true;
      ++pos_;
    }
    if (big) return fail_with(error_at(start, "a length of at most 32"));
    if (pos_ == start) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v));
  }

  // Reads what follows a length star: 3 gives 3 to 3, 2.. gives 2 with no maximum, ..4 gives 1 to
  // 4, and nothing gives 1 with no maximum.
  std::optional<PatternError> length(Step& st) {
    auto first = number();
    if (!first) return first.error();
    std::optional<std::uint32_t> second;
    bool dots = false;
    if (starts_with("..")) {
      dots = true;
      pos_ += 2;
      auto s = number();
      if (!s) return s.error();
      second = *s;
    }
    if (!dots) {
      st.minh = first->value_or(1);
      st.maxh = *first ? *first : std::optional<std::uint32_t>();
    } else {
      st.minh = first->value_or(1);
      st.maxh = second;
    }
    // Zero needs its own test, since the range check below looks at the minimum's upper bound and
    // would let it pass. Both errors point just past the length.
    if (*first && **first == 0)
      return PatternError{"a length of at least 1 (a step is at least one edge)", "0", pos_ + 1};
    if (st.minh > 32 || (st.maxh && (*st.maxh > 32 || *st.maxh < st.minh)))
      return PatternError{"a length from 1 to 32, the minimum no more than the maximum",
                          std::to_string(st.minh) + ".." + (st.maxh ? std::to_string(*st.maxh) : std::string()),
                          pos_ + 1};
    return std::nullopt;
  }

  Result<Step, PatternError> step(bool inbound) {
    Step st;
    skip_space();
    // A leading star means any relation, not a length, so [*] keeps the default of exactly one
    // edge. Digits or dots right after it are a length, as in [*2..4], and a second star also
    // starts one: [**] is any relation, one or more edges.
    if (pos_ < cs_.size() && cs_[pos_] == U'*') {
      ++pos_;
      if (pos_ < cs_.size() && (cs_[pos_] == U'.' || (cs_[pos_] >= U'0' && cs_[pos_] <= U'9'))) {
        if (auto bad = length(st)) return fail_with(std::move(*bad));
      } else {
        skip_space();
        if (pos_ < cs_.size() && cs_[pos_] == U'*') {
          ++pos_;
          if (auto bad = length(st)) return fail_with(std::move(*bad));
        }
      }
    } else {
      for (;;) {
        skip_space();
        const std::size_t start = pos_;
        // The ASCII test must come first: std::isalnum is undefined for values outside unsigned
        // char, and a code point can be far larger.
        while (pos_ < cs_.size() && (cs_[pos_] == U'_' || (cs_[pos_] < 0x80 && std::isalnum(static_cast<int>(cs_[pos_])))))
          ++pos_;
        if (pos_ == start) return fail_with(error_at(pos_, "a relation (implemented_in, touched, depends_on, ...), or '*' for any"));
        const std::string name = slice(start, pos_);
        if (!registry::rel(name))
          return fail_with(PatternError{
              "a relation of the graph registry (kg-registry.json: part_of, contains, implements, depends_on, touched, "
              "...)",
              "'" + name + "'", start + 1});
        if (std::find(st.rels.begin(), st.rels.end(), name) == st.rels.end()) st.rels.push_back(name);
        skip_space();
        if (pos_ < cs_.size() && cs_[pos_] == U'|') {
          ++pos_;
          continue;
        }
        // One length covers the whole relation list and ends it, so a '|' after the length is
        // refused. Unlike [*], a bare star here, as in [touched*], means one or more edges.
        if (pos_ < cs_.size() && cs_[pos_] == U'*') {
          ++pos_;
          if (auto bad = length(st)) return fail_with(std::move(*bad));
        }
        break;
      }
    }
    skip_space();
    if (pos_ >= cs_.size() || cs_[pos_] != U']')
      return fail_with(error_at(pos_, "']' to close the relations (or '|' for another relation, '*' for a length)"));
    ++pos_;
    if (inbound) {
      if (pos_ >= cs_.size() || cs_[pos_] != U'-')
        return fail_with(error_at(pos_, "'-' after ']' (an inbound edge is <-[rel]-)"));
      ++pos_;
      st.o = false;
      st.i = true;
    } else if (starts_with("->")) {
      pos_ += 2;
      st.o = true;
      st.i = false;
    } else if (pos_ < cs_.size() && cs_[pos_] == U'-') {
      ++pos_;
      st.o = st.i = true;
    } else {
      return fail_with(error_at(pos_, "'->' (out) or '-' (either way) after ']'"));
    }
    return st;
  }

  std::vector<char32_t> cs_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<Pattern, PatternError> parse(std::string_view text) { return Parser(text).run(); }

// Shows at most 120 characters of the pattern around the column. With 300 characters and column
// 100, start is min(39, 180) = 39 and end is 159; the caret is indented 99 - 39 + 1 = 61, the 1
// being for the leading ellipsis.
std::string render_error(const PatternError& e, std::string_view pattern_text) {
  std::vector<char32_t> cs;
  for (std::size_t at = 0; at < pattern_text.size() && cs.size() < 2000;) {
    const auto d = text::decode_step(pattern_text.substr(at));
    cs.push_back(d.cp);
    at += d.len ? d.len : 1;
  }
  const std::size_t n = cs.size();
  const std::size_t index = e.column == 0 ? 0 : e.column - 1;
  std::size_t start = 0, end = n;
  if (n > 120) {
    start = std::min(e.column > 61 ? e.column - 61 : 0, n - 120);
    end = start + 120;
  }
  const std::string prefix = start > 0 ? "\xE2\x80\xA6" : "";
  const std::string suffix = end < n ? "\xE2\x80\xA6" : "";
  std::string window;
  for (std::size_t k = start; k < end; ++k) {
    const char32_t c = cs[k];
    // Each control character becomes exactly one space, so a tab or newline cannot shift the caret
    // or split the window.
    window += (c < 0x20 || (c >= 0x7F && c <= 0x9F)) ? std::string(" ") : text::encode_utf8(c);
  }
  std::string found = e.found;
  if (text::char_count(found) > 80) found = std::string(text::truncate_chars(found, 80)) + "\xE2\x80\xA6";
  // The ellipsis is three bytes but one character wide, so it adds 1, not prefix.size().
  const std::size_t indent = (index > start ? index - start : 0) + (prefix.empty() ? 0 : 1);
  return "pattern: expected " + e.expected + " at column " + std::to_string(e.column) + ", found " + found + "\n  " +
         prefix + window + suffix + "\n  " + std::string(indent, ' ') + "^";
}

}  // namespace rez::pattern
