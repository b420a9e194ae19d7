/*
 * Reads and writes the store's YAML dialect, a subset with block maps and lists, flow collections,
 * quoted strings and block scalars. Reading first cuts the text into lines with their indentation;
 * a recursive reader then walks them with one shared index, and bare words get their type from
 * resolve_plain. Writing walks a map and picks for each value the plain, quoted, literal, flow or
 * compact JSON form. The two halves depend on each other: the writer leaves a string bare only if
 * resolve_plain gives the same string back, and a bare number is typed as a float only if
 * float_text would print it identically. A change to one side therefore has to be matched on the
 * other.
 */
#include "store/text/yaml.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/text/text.hpp"

namespace rez::store::yaml {

std::string ParseError::to_string() const { return "line " + std::to_string(line) + ": " + message; }

namespace {

using rez::text::trim;
using rez::text::trim_end;
using rez::text::trim_start;

// Returns a bare std::unexpected, which converts to a Result of whatever value type the calling
// method has.
std::unexpected<ParseError> error(std::string message, std::uint64_t line) {
  return std::unexpected<ParseError>(ParseError{std::move(message), line});
}

std::string depth_message() { return "collections nested more than " + std::to_string(kMaxDepth) + " deep"; }

bool is_blank_text(std::string_view s) { return trim(s).empty(); }

// One input line, cut but not copied: content points into the text given to the Reader, which must
// stay alive while the lines are in use.
struct Line {
  std::string_view content;  // after the leading spaces, one trailing "\r" removed
  std::uint64_t number = 0;
  std::size_t indent = 0;
  bool blank = false;
  bool comment = false;
};

// The dash needs a space after it or the end of the line, so "-5" and "---" are not items.
bool is_list_item(std::string_view c) { return c == "-" || c.starts_with("- "); }

// ---------------------------------------------------------------- quoting

void append_cp(std::string& out, char32_t cp) { rez::text::append_utf8(out, cp); }

// Leaves v untouched when c is not a hex digit, so callers must check the result first.
bool hex_value(char c, std::uint32_t& v) {
  if (c >= '0' && c <= '9') v = static_cast<std::uint32_t>(c - '0');
  else if (c >= 'a' && c <= 'f') v = static_cast<std::uint32_t>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') v = static_cast<std::uint32_t>(c - 'A' + 10);
  else return false;
  return true;
}

struct Quoted {
  std::string value;
  std::size_t used = 0;  // bytes, both quotes included
};

// Reads a quoted string that starts at s[0] (a ' or a ").
Result<Quoted, ParseError> read_quoted(std::string_view s, std::uint64_t line) {
  Quoted q;
  const char quote = s[0];
  std::size_t i = 1;
  if (quote == '\'') {
    while (i < s.size()) {
      if (s[i] == '\'') {
        // In single quotes the doubled quote is the only escape: 'it''s' gives it's, and a
        // backslash stands for itself.
        if (i + 1 < s.size() && s[i + 1] == '\'') {
          q.value += '\'';
          i += 2;
          continue;
        }
        q.used = i + 1;
        return q;
      }
      q.value += s[i++];
    }
    return error("a quoted string is not closed", line);
  }
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      q.used = i + 1;
      return q;
    }
    if (c != '\\') {
      q.value += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return error("a quoted string is not closed", line);
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case '0': q.value += '\0'; continue;
      case 'a': q.value += '\a'; continue;
      case 'b': q.value += '\b'; continue;
      case 't': q.value += '\t'; continue;
      case 'n': q.value += '\n'; continue;
      case 'v': q.value += '\v'; continue;
      case 'f': q.value += '\f'; continue;
      case 'r': q.value += '\r'; continue;
      case 'e': q.value += '\x1b'; continue;
      case ' ': q.value += ' '; continue;
      case '"': q.value += '"'; continue;
      case '/': q.value += '/'; continue;
      case '\\': q.value += '\\'; continue;
      case 'N': append_cp(q.value, 0x85); continue;
      case '_': append_cp(q.value, 0xA0); continue;
      case 'L': append_cp(q.value, 0x2028); continue;
      case 'P': append_cp(q.value, 0x2029); continue;
      case 'x':
      case 'u':
      case 'U': {
        // Two, four or eight hex digits; eight just fill the 32 bits of cp, so the sum in read_hex
        // cannot overflow.
        std::size_t need = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        auto read_hex = [&](std::size_t at, std::uint32_t& cp) {
          cp = 0;
          for (std::size_t k = 0; k < need; ++k) {
            std::uint32_t v;
            if (at + k >= s.size() || !hex_value(s[at + k], v)) return false;
            cp = cp * 16 + v;
          }
          return true;
        };
        std::uint32_t cp;
        if (!read_hex(i, cp)) return error(std::string("bad \\") + e + " escape", line);
        std::string_view digits = s.substr(i, need);
        i += need;
        if (e == 'u' && cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          std::uint32_t low;
          std::size_t save = i;
          i += 2;
          if (read_hex(i, low) && low >= 0xDC00 && low <= 0xDFFF) {
            i += 4;
            append_cp(q.value, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
            continue;
          }
          // What follows is not a low half, so it is left for the main loop and the lone high half
          // is refused just below.
          i = save;
        }
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
          return error(std::string("\\") + e + std::string(digits) + " is not a character", line);
        }
        append_cp(q.value, cp);
        continue;
      }
      default: {
        // Name the whole character, not one byte of it.
        auto d = rez::text::decode_step(s.substr(i - 1));
        // Position i is already past the escape, so i - 1 is its character. A decoded length of
        // zero still shows one byte.
        std::string shown(s.substr(i - 1, d.len == 0 ? 1 : d.len));
        return error("unknown escape \\" + shown, line);
      }
    }
  }
  return error("a quoted string is not closed", line);
}

// ---------------------------------------------------------------- typing

// An optional "-", then "0" or a digit 1-9 followed by digits; returns the
// length of that integer text at the start of s (0 when there is none).
std::size_t integer_prefix(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return 0;
  if (s[i] == '0') return i + 1;
  ++i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// Demands a fraction or an exponent, each with at least one digit. "12" is left to the integer
// rule, and "1." and "1e" are not numbers at all.
bool looks_like_float(std::string_view s) {
  std::size_t i = integer_prefix(s);
  if (i == 0) return false;
  bool part = false;
  if (i < s.size() && s[i] == '.') {
    std::size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == i + 1) return false;
    i = j;
    part = true;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    std::size_t k = j;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    if (k == j) return false;
    i = k;
    part = true;
  }
  return part && i == s.size();
}

// ---------------------------------------------------------------- reader

class Reader {
 public:
  // A constructor has no way to return an error, so a bad tab is stored in failed_ and reported by
  // document().
  explicit Reader(std::string_view text) { build(text); }

  // The first line with content sets the column of the top-level keys. A text of blank lines and
  // comments alone is an empty map. A line left over afterwards stands further left than that
  // column, hence the indentation error.
  Result<Map, ParseError> document() {
    if (failed_) return std::unexpected(*failed_);
    skip();
    if (at_end()) return Map{};
    if (is_list_item(cur().content)) return error("expected `key: value`, found a list item", cur().number);
    auto m = block_mapping(cur().indent);
    if (!m) return std::unexpected(m.error());
    skip();
    if (!at_end()) return error("unexpected indentation", cur().number);
    return std::move(m->as_object());
  }

 private:
  std::vector<Line> lines_;
  // The next line to read, shared by all the block methods: each moves it past what it has
  // consumed, and its caller goes on from there.
  std::size_t idx_ = 0;
  // Open block collections. Error returns do not lower it, since an error ends the whole read.
  std::size_t depth_ = 0;
  std::optional<ParseError> failed_;

  void build(std::string_view text) {
    std::size_t start = 0;
    std::uint64_t number = 0;
    // A final line feed does not start another line: "a\n" gives one line, not two.
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      std::string_view piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      start = nl == std::string_view::npos ? text.size() : nl + 1;
      if (piece.ends_with('\r')) piece.remove_suffix(1);
      Line l;
      l.number = ++number;
      while (l.indent < piece.size() && piece[l.indent] == ' ') ++l.indent;
      l.content = piece.substr(l.indent);
      l.blank = is_blank_text(l.content);
      l.comment = !l.blank && l.content.starts_with('#');
      // Only spaces count as indentation, so a tab shows up as the first character of the content.
      // Blank lines may hold tabs, and only the first offending line is remembered.
      if (!l.blank && l.content.starts_with('\t') && !failed_) {
        failed_ = ParseError{"tab in indentation (use spaces)", l.number};
      }
      lines_.push_back(l);
    }
  }

  bool at_end() const { return idx_ >= lines_.size(); }
  Line& cur() { return lines_[idx_]; }
  std::uint64_t line_or_one() const { return at_end() ? 1 : lines_[idx_].number; }

  // Must run before cur() is judged as structure. Block scalars do not use it, because blank and
  // "#" lines there belong to the text.
  void skip() {
    while (!at_end() && (lines_[idx_].blank || lines_[idx_].comment)) ++idx_;
  }

  // Each success has to be paired with a --depth_ where the collection ends. The limit bounds the
  // recursion on deeply nested input.
  Status enter() {
    if (depth_ >= kMaxDepth) return rez::fail(depth_message());
    ++depth_;
    return {};
  }

  struct KeyLine {
    std::string key;
    std::string_view rest;
  };

  // The split of a content into key and rest; none when it is not a key line.
  static Result<std::optional<KeyLine>, ParseError> key_line(std::string_view c, std::uint64_t line) {
    if (c.empty()) return std::nullopt;
    // These characters cannot open a bare key. strchr also matches the terminating zero, so a
    // content that starts with a NUL byte is refused as well.
    if (std::strchr("!#%&*>@[`{|", c[0]) != nullptr) return std::nullopt;
    if (c[0] == '"' || c[0] == '\'') {
      auto q = read_quoted(c, line);
      if (!q) return std::unexpected(q.error());
      std::size_t i = q->used;
      while (i < c.size() && c[i] == ' ') ++i;
      // After a quoted key the colon may follow some spaces, but it must itself be followed by a
      // space or the end of the line. "none" here lets the caller treat the content as a plain
      // value.
      if (i >= c.size() || c[i] != ':') return std::nullopt;
      if (i + 1 < c.size() && c[i + 1] != ' ') return std::nullopt;
      return KeyLine{std::move(q->value), c.substr(i + 1)};
    }
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (c[i] != ':') continue;
      // A colon inside a word does not split it: "a:b: c" gives the key a:b and the rest " c".
      // Bare keys are not typed, so 12 stays the text "12".
      if (i + 1 == c.size() || c[i + 1] == ' ') {
        std::string_view key = trim_end(c.substr(0, i));
        if (key.empty()) return std::nullopt;
        return KeyLine{std::string(key), c.substr(i + 1)};
      }
    }
    return std::nullopt;
  }

  // A nested block at indentation n.
  Result<Value, ParseError> nested_block(std::size_t n) {
    skip();
    if (at_end()) return Value{};
    if (is_list_item(cur().content)) return block_list(n);
    // The split is thrown away and made again by block_mapping; it is done here only to give an
    // error that also mentions list items.
    auto kl = key_line(cur().content, cur().number);
    if (!kl) return std::unexpected(kl.error());
    if (!*kl) return error("expected `key: value` or a list item", cur().number);
    return block_mapping(n);
  }

  // n is the exact column of this map's keys. A line further left ends the map and is left for the
  // caller; one further right was not claimed by any value and is an error.
  Result<Value, ParseError> block_mapping(std::size_t n) {
    skip();
    std::uint64_t first = line_or_one();
    if (!enter()) return error(depth_message(), first);
    Map map;
    while (true) {
      skip();
      if (at_end() || cur().indent < n) break;
      Line& l = cur();
      if (l.indent > n) return error("unexpected indentation", l.number);
      if (is_list_item(l.content)) return error("a list item where `key: value` was expected", l.number);
      auto kl = key_line(l.content, l.number);
      if (!kl) return std::unexpected(kl.error());
      if (!*kl) return error("expected `key: value`", l.number);
      const std::uint64_t key_number = l.number;
      // The line is passed before its value is read, because the value readers continue at the
      // following line.
      ++idx_;
      std::string_view rest = trim_start((*kl)->rest);
      Value value;
      // A rest that is empty or only a comment means that the value, if there is one, starts on a
      // later line.
      if (!rest.empty() && rest[0] != '#') {
        auto v = inline_value(rest, n, key_number, true);
        if (!v) return v;
        value = std::move(*v);
      } else {
        skip();
        if (!at_end() && cur().indent > n) {
          auto v = nested_block(cur().indent);
          if (!v) return v;
          value = std::move(*v);
        } else if (!at_end() && cur().indent == n && is_list_item(cur().content)) {
          // A list may stand in the same column as its key, as in "tags:" followed by "- x". If
          // neither this nor a deeper block follows, the value stays null.
          auto v = block_list(n);
          if (!v) return v;
          value = std::move(*v);
        }
      }
      std::string key = std::move((*kl)->key);
      // Checked after the value has been read, so an error inside the value is reported first. The
      // line given is the key's own, not the value's last.
      if (map.contains(key)) return error("duplicate key `" + key + "`", key_number);
      map.push_back(std::move(key), std::move(value));
    }
    --depth_;
    return Value(std::move(map));
  }

  // n is the column of the dashes.
  Result<Value, ParseError> block_list(std::size_t n) {
    skip();
    std::uint64_t first = line_or_one();
    if (!enter()) return error(depth_message(), first);
    List list;
    while (true) {
      skip();
      if (at_end() || cur().indent < n) break;
      Line& l = cur();
      // A key in the dashes' column ends the list. This happens when the list stands in the same
      // column as its own key and the next key of that map follows.
      if (l.indent == n && !is_list_item(l.content)) break;
      if (l.indent > n) return error("unexpected indentation", l.number);
      std::string_view after = l.content.substr(1);
      std::size_t spaces = 0;
      while (spaces < after.size() && after[spaces] == ' ') ++spaces;
      std::string_view rest = after.substr(spaces);
      // A dash alone takes the deeper block below it, or null when there is none.
      if (rest.empty() || rest[0] == '#') {
        ++idx_;
        skip();
        if (!at_end() && cur().indent > n) {
          auto v = nested_block(cur().indent);
          if (!v) return v;
          list.push_back(std::move(*v));
        } else {
          list.emplace_back();
        }
        continue;
      }
      bool nested = is_list_item(rest);
      if (!nested) {
        auto kl = key_line(rest, l.number);
        if (!kl) return std::unexpected(kl.error());
        nested = kl->has_value();
      }
      if (nested) {
        // The item starts on this same line: read it as if the line began
        // where the rest begins.
        l.content = rest;
        // The dash takes one column and the spaces follow it: for "- id: a" at column 2 the item
        // starts at 2 + 1 + 1 = 4, and its further keys must stand in column 4. The index is not
        // moved, so nested_block reads the shortened line again.
        l.indent = n + 1 + spaces;
        auto v = nested_block(l.indent);
        if (!v) return v;
        list.push_back(std::move(*v));
        continue;
      }
      const std::uint64_t number = l.number;
      ++idx_;
      auto v = inline_value(rest, n, number, false);
      // A bare item ends with its line; with continuation off, a deeper line after it is reported
      // by the loop as unexpected indentation.
      if (!v) return v;
      list.push_back(std::move(*v));
    }
    --depth_;
    return Value(std::move(list));
  }

  // The "#" needs a space before it, so "a#b" is kept whole.
  static std::string_view cut_comment(std::string_view t) {
    std::size_t p = t.find(" #");
    if (p != std::string_view::npos) t = t.substr(0, p);
    return t;
  }

  // t must not be empty, and idx_ must already stand on the line after it. p is the column of the
  // owning key or dash; lines deeper than that can belong to the value.
  Result<Value, ParseError> inline_value(std::string_view t, std::size_t p, std::uint64_t line, bool continuation) {
    char c = t[0];
    if (c == '!' || c == '&' || c == '*') return error("anchors, aliases and tags are not supported", line);
    if (c == '"' || c == '\'') {
      auto q = read_quoted(t, line);
      if (!q) return std::unexpected(q.error());
      std::string_view after = trim_start(t.substr(q->used));
      // Only a comment may follow the closing quote.
      if (!after.empty() && after[0] != '#') return error("text after the closing quote", line);
      return Value(std::move(q->value));
    }
    if (c == '|' || c == '>') return block_scalar(t, p, line);
    if (c == '[' || c == '{') return flow(t, line);
    std::string_view first = trim_end(cut_comment(t));
    if (!continuation) return resolve_plain(first);
    std::string joined(first);
    while (!at_end()) {
      Line& l = cur();
      // Deeper lines are joined with one space each, so "status: x" with "y" indented below reads
      // as "x y". A blank or comment line ends the value.
      if (l.blank || l.comment || l.indent <= p) break;
      auto kl = key_line(l.content, l.number);
      // A deeper "key: value" under a plain value is taken for wrong indentation and not for text.
      // A line on which key_line itself fails, such as one with an unclosed quote, still counts as
      // text.
      if (kl && kl->has_value()) return error("unexpected indentation", l.number);
      joined += ' ';
      joined += trim(cut_comment(l.content));
      ++idx_;
    }
    return resolve_plain(joined);
  }

  Result<Value, ParseError> block_scalar(std::string_view t, std::size_t p, std::uint64_t line) {
    const bool folded = t[0] == '>';
    enum class Chomp { Clip, Keep, Strip } chomp = Chomp::Clip;
    std::size_t explicit_indent = 0;
    // The indentation digit and the "+" or "-" may come in either order. Zero is not accepted as
    // an indentation.
    for (std::size_t i = 1; i < t.size() && t[i] != ' ' && t[i] != '#'; ++i) {
      char h = t[i];
      if (h == '+') chomp = Chomp::Keep;
      else if (h == '-') chomp = Chomp::Strip;
      else if (h >= '1' && h <= '9') explicit_indent = static_cast<std::size_t>(h - '0');
      else return error("`" + std::string(t) + "` is not a block scalar header", line);
    }
    // The range: blank lines and lines indented deeper than the parent.
    std::size_t end = idx_;
    while (end < lines_.size() && (lines_[end].blank || lines_[end].indent > p)) ++end;
    std::size_t ci = p + 1;
    if (explicit_indent != 0) {
      // The digit counts from the parent's column, not from the left edge. Without one, the first
      // line that is not blank sets the column.
      ci = p + explicit_indent;
    } else {
      for (std::size_t k = idx_; k < end; ++k) {
        if (!lines_[k].blank) {
          ci = lines_[k].indent;
          break;
        }
      }
    }
    std::vector<std::string> taken;
    std::vector<bool> taken_blank;
    while (idx_ < end) {
      const Line& l = lines_[idx_];
      // A line deeper than the parent but left of the block's column ends the block; unless it is
      // a comment, the caller then refuses it.
      if (!l.blank && l.indent < ci) break;
      if (!l.blank) {
        // Spaces beyond the block's column are part of the text and are put back. A line that
        // starts with "#" is text here too.
        taken.push_back(std::string(l.indent - ci, ' ') + std::string(l.content));
      } else {
        taken.push_back(l.indent >= ci ? std::string(l.indent - ci, ' ') : std::string());
      }
      taken_blank.push_back(l.blank);
      ++idx_;
    }
    std::size_t k = 0;
    // Blank lines at the end are taken off and counted in k first, so that the chomping mode alone
    // decides how many line feeds the value ends with.
    while (!taken.empty() && taken_blank.back()) {
      taken.pop_back();
      taken_blank.pop_back();
      ++k;
    }
    std::string out;
    if (!folded) {
      for (std::size_t i = 0; i < taken.size(); ++i) {
        if (i) out += '\n';
        out += taken[i];
      }
    } else if (!taken.empty()) {
      out = taken[0];
      for (std::size_t i = 1; i < taken.size(); ++i) {
        const std::string& prev = taken[i - 1];
        const std::string& l = taken[i];
        // Folding turns a single break into a space and a blank line into a line feed: the lines
        // a, b, blank, c give "a b\nc". Breaks next to a line that starts with a space are kept,
        // which preserves indented passages.
        if (l.empty()) {
          out += '\n';
        } else if (prev.empty()) {
          out += l;
        } else {
          out += (l[0] == ' ' || prev[0] == ' ') ? '\n' : ' ';
          out += l;
        }
      }
    }
    if (!taken.empty()) {
      // k + 1 is the last line's own line feed plus one for each blank line after it: "x" followed
      // by two blank lines ends in three.
      if (chomp == Chomp::Keep) out.append(k + 1, '\n');
      else if (chomp == Chomp::Clip) out += '\n';
    } else {
      // With blank lines only there is no last text line, so just the k line feeds remain, and
      // only in keep mode.
      out = chomp == Chomp::Keep ? std::string(k, '\n') : std::string();
    }
    return Value(std::move(out));
  }

  // ------------------------------------------------------------ flow

  // Whether gathered flow text is complete: its brackets balance (a surplus
  // of closers counts as complete) and no quoted string is left open. A
  // quote opens a string only where the item scanner would start a scalar:
  // at the start, after "[", "{" or ",", after ": ", or after the ":" that
  // follows a quoted key (spaces and tabs between them aside). Elsewhere, as
  // in [it's, a"b], it is an ordinary character of a plain scalar.
  static bool balanced(std::string_view s) {
    long count = 0;
    char quote = 0;
    bool scalar_start = true;
    bool after_quoted = false;  // a quoted string has just closed
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (quote == '"') {
        if (c == '\\') {
          // Jumps over the escaped character, so that \" does not close the string.
          ++i;
        } else if (c == '"') {
          quote = 0;
          after_quoted = true;
        }
        continue;
      }
      if (quote == '\'') {
        if (c != '\'') continue;
        if (i + 1 < s.size() && s[i + 1] == '\'') {
          ++i;  // two single quotes stay inside the string
        } else {
          quote = 0;
          after_quoted = true;
        }
        continue;
      }
      // White space changes neither flag, so the quote in {"a" : "b"} is still seen as the start
      // of a value.
      if (c == ' ' || c == '\t') continue;
      if ((c == '"' || c == '\'') && scalar_start) {
        quote = c;
        scalar_start = false;
        continue;
      }
      if (c == '[' || c == '{') {
        ++count;
        scalar_start = true;
      } else if (c == ']' || c == '}') {
        --count;
        scalar_start = false;
      } else if (c == ',') {
        scalar_start = true;
      } else if (c == ':') {
        // After a bare word a colon directly before a quote is ordinary text, as in a:'b, whereas
        // in {"a":"b"} the quoted key makes the next quote open a string.
        scalar_start = after_quoted || i + 1 == s.size() || s[i + 1] == ' ' || s[i + 1] == '\t';
      } else {
        scalar_start = false;
      }
      after_quoted = false;
    }
    return count <= 0 && quote == 0;
  }

  // Scanner over flow text already joined into one line. Errors carry the line on which the
  // collection began. Its depth starts at zero and is separate from the Reader's own count.
  struct Flow {
    std::string_view s;
    std::size_t pos = 0;
    std::uint64_t line = 0;
    std::size_t depth = 0;

    bool end() const { return pos >= s.size(); }
    char peek() const { return s[pos]; }
    void skip_ws() {
      while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    }

    // The depth is lowered on failure too, as item_inner has returned by then. Every item takes
    // one level, scalars included.
    Result<Value, ParseError> item() {
      if (depth >= kMaxDepth) return error(depth_message(), line);
      ++depth;
      auto v = item_inner();
      --depth;
      return v;
    }

    Result<Value, ParseError> item_inner() {
      skip_ws();
      if (!end() && (peek() == '"' || peek() == '\'')) {
        auto q = read_quoted(s.substr(pos), line);
        if (!q) return std::unexpected(q.error());
        pos += q->used;
        return Value(std::move(q->value));
      }
      if (!end() && peek() == '[') {
        ++pos;
        List list;
        while (true) {
          skip_ws();
          if (end()) return error("a flow list is not closed", line);
          // Tested before an item is read, which allows both an empty list and a comma before the
          // closing bracket.
          if (peek() == ']') {
            ++pos;
            return Value(std::move(list));
          }
          auto v = item();
          if (!v) return v;
          list.push_back(std::move(*v));
          skip_ws();
          if (!end() && peek() == ',') {
            ++pos;
          } else if (!end() && peek() == ']') {
          } else if (end()) {
            return error("a flow list is not closed", line);
          } else {
            return error("expected `,` or `]` in a flow list", line);
          }
        }
      }
      if (!end() && peek() == '{') {
        ++pos;
        Map map;
        while (true) {
          skip_ws();
          if (end()) return error("a flow map is not closed", line);
          if (peek() == '}') {
            ++pos;
            return Value(std::move(map));
          }
          std::string key;
          if (peek() == '"' || peek() == '\'') {
            auto q = read_quoted(s.substr(pos), line);
            if (!q) return std::unexpected(q.error());
            pos += q->used;
            key = std::move(q->value);
          } else {
            std::size_t start = pos;
            while (pos < s.size()) {
              char c = s[pos];
              if (c == ',' || c == '}') break;
              // A colon glued to the next character belongs to the key, so {a:b} has the key a:b
              // with no value and fails at the check for ":" below.
              if (c == ':' && (pos + 1 == s.size() || s[pos + 1] == ' ' || s[pos + 1] == ',' || s[pos + 1] == '}'))
                break;
              ++pos;
            }
            key = std::string(trim(s.substr(start, pos - start)));
          }
          skip_ws();
          if (end() || peek() != ':') return error("expected `:` after a key in a flow map", line);
          ++pos;
          skip_ws();
          Value value;
          // A key whose colon is followed at once by a comma or the closing brace keeps a null
          // value.
          if (!end() && (peek() == ',' || peek() == '}')) {
          } else {
            auto v = item();
            if (!v) return v;
            value = std::move(*v);
          }
          if (map.contains(key)) return error("duplicate key `" + key + "`", line);
          map.push_back(std::move(key), std::move(value));
          skip_ws();
          if (!end() && peek() == ',') {
            ++pos;
          } else if (!end() && peek() == '}') {
          } else if (end()) {
            return error("a flow map is not closed", line);
          } else {
            return error("expected `,` or `}` in a flow map", line);
          }
        }
      }
      std::size_t start = pos;
      // A colon ends the scalar only before a space, a comma, a closer or the end, so a:b stays
      // whole, while [a: b] stops after a and is refused by the list.
      while (pos < s.size()) {
        char c = s[pos];
        if (c == ',' || c == ']' || c == '}') break;
        if (c == ':') {
          char n = pos + 1 < s.size() ? s[pos + 1] : '\0';
          if (pos + 1 == s.size() || n == ' ' || n == ',' || n == ']' || n == '}') break;
        }
        ++pos;
      }
      // An empty stretch resolves to null, so [a,,b] has three items with null in the middle.
      return resolve_plain(trim(s.substr(start, pos - start)));
    }
  };

  Result<Value, ParseError> flow(std::string_view t, std::uint64_t line) {
    std::string text(t);
    // Following lines are added, whatever their indentation, until the brackets close. Running out
    // of lines is reported at the line where the collection started.
    while (!balanced(text)) {
      if (at_end()) return error("a flow list or map is not closed", line);
      text += ' ';
      text += trim(cur().content);
      ++idx_;
    }
    // The scanner looks into the local text, which is fine because the values it returns own their
    // strings.
    Flow f{text, 0, line, 0};
    auto v = f.item();
    if (!v) return v;
    f.skip_ws();
    // Nothing may follow the closing bracket, a comment included.
    if (!f.end()) return error("text after the end of the flow collection", line);
    return v;
  }
};

// ---------------------------------------------------------------- writer

bool is_ambiguous(std::string_view s) {
  if (s.size() > 5) return false;
  std::string l = rez::text::ascii_lower(s);
  for (std::string_view w : {"y", "n", "~", "no", "on", "yes", "off", "null", "true", "false"}) {
    if (l == w) return true;
  }
  return false;
}

// Keeps strings apart from typed values: "12" would come back as a number and has to be quoted,
// while "007" comes back unchanged.
bool resolves_to_itself(std::string_view s) {
  Value v = resolve_plain(s);
  return v.is_string() && v.as_string() == s;
}

// Characters that force a string into JSON form wherever they stand.
bool has_forbidden_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = rez::text::decode_step(s.substr(i));
    char32_t c = d.cp;
    if (c < 0x20 || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return true;
    // Moves on at least one byte, so the loop ends even when nothing could be decoded.
    i += d.len ? d.len : 1;
  }
  return false;
}

// Decides whether a string can stand without quotes. flow is set for items between brackets, where
// a comma or bracket would end the item: "a, b" is bare after a key but quoted inside a list.
bool plain_string_ok(std::string_view s, bool flow) {
  if (s.empty()) return false;
  if (std::strchr("-?:,[]{}#&*!|>'\"%@`", s[0]) != nullptr) return false;
  auto sp = [](char c) { return c == ' ' || c == '\t'; };
  if (sp(s.front()) || sp(s.back())) return false;
  // Either sequence would make the reader see a key or a comment inside the value.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  if (s.back() == ':') return false;
  if (has_forbidden_char(s)) return false;
  if (is_ambiguous(s)) return false;
  if (!resolves_to_itself(s)) return false;
  if (flow && s.find_first_of(",[]{}") != std::string_view::npos) return false;
  return true;
}

// Narrower than what the reader accepts: letters, digits, "_", "-" and ".", starting with a letter
// or "_". Other keys are quoted, and so are words such as null or yes.
bool plain_key_ok(std::string_view k) {
  if (k.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(k[0]) && k[0] != '_') return false;
  for (char c : k) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-' && c != '.') return false;
  }
  return resolves_to_itself(k) && !is_ambiguous(k);
}

std::string key_text(std::string_view k) { return plain_key_ok(k) ? std::string(k) : json_string(k); }

std::string string_text(std::string_view s, bool flow) {
  return plain_string_ok(s, flow) ? std::string(s) : json_string(s);
}

void append_compact(std::string& out, const Value& v);

// Signed and unsigned values are read through their own accessors, so numbers above the signed
// range print correctly.
std::string integer_text(const Value& v) {
  return v.kind() == rez::json::Kind::Int ? std::to_string(v.as_int()) : std::to_string(v.as_uint());
}

void append_compact(std::string& out, const Value& v) {
  using rez::json::Kind;
  switch (v.kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Kind::Int:
    case Kind::Uint: out += integer_text(v); break;
    // Infinity and NaN have no JSON form and become null, here and in scalar_text.
    case Kind::Float: out += std::isfinite(v.as_float()) ? float_text(v.as_float()) : "null"; break;
    case Kind::String: out += json_string(v.as_string()); break;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out += ',';
        first = false;
        append_compact(out, item);
      }
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        // Keys are quoted even where YAML would not need it. The reader accepts a colon directly
        // after a quoted key, so this output can stand as a flow value inside a document.
        out += json_string(k);
        out += ':';
        append_compact(out, item);
      }
      out += '}';
      break;
    }
  }
}

std::string scalar_text(const Value& v, bool flow) {
  using rez::json::Kind;
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "true" : "false";
    case Kind::Int:
    case Kind::Uint: return integer_text(v);
    case Kind::Float: return std::isfinite(v.as_float()) ? float_text(v.as_float()) : "null";
    case Kind::String: return string_text(v.as_string(), flow);
    default: return compact_json(v);
  }
}

// The lines of a string that can be written as a literal block, and the
// number of its trailing line feeds; none when it cannot.
std::optional<std::pair<std::vector<std::string_view>, std::size_t>> literal_lines(std::string_view s) {
  if (s.find('\n') == std::string_view::npos) return std::nullopt;
  // The reader takes the block's column from its first line with text, so leading white space or a
  // leading blank line could not be told from indentation. The string then goes out quoted.
  if (s[0] == ' ' || s[0] == '\n' || s[0] == '\t') return std::nullopt;
  for (std::size_t i = 0; i < s.size();) {
    auto d = rez::text::decode_step(s.substr(i));
    char32_t c = d.cp;
    if ((c < 0x20 && c != '\n') || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0xFEFF)
      return std::nullopt;
    i += d.len ? d.len : 1;
  }
  std::size_t m = 0;
  while (m < s.size() && s[s.size() - 1 - m] == '\n') ++m;
  std::string_view body = s.substr(0, s.size() - m);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = body.find('\n', start);
    std::string_view l = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // One line ending in a space or tab sends the whole string to the quoted form.
    if (!l.empty() && (l.back() == ' ' || l.back() == '\t')) return std::nullopt;
    // A line of other white space only (a no-break space) reads as blank,
    // and a blank line of a block keeps none of its characters.
    if (!l.empty() && trim(l).empty()) return std::nullopt;
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::make_pair(std::move(lines), m);
}

void append_literal(std::string& out, const std::vector<std::string_view>& lines, std::size_t m,
                    std::size_t indent) {
  out += ' ';
  // No final line feed is "|-", one is "|", more are "|+". In the last case m - 1 blank lines
  // follow, and the reader turns them back into m line feeds.
  out += m == 0 ? "|-" : m == 1 ? "|" : "|+";
  out += '\n';
  for (std::string_view l : lines) {
    // Empty lines get no indentation, so the output has no lines of bare spaces.
    if (!l.empty()) {
      out.append(indent, ' ');
      out += l;
    }
    out += '\n';
  }
  if (m >= 2) out.append(m - 1, '\n');
}

// A string with a line break does not qualify, so its list is written with dashes, where the
// string can become a literal block.
bool is_inline_scalar(const Value& v) {
  using rez::json::Kind;
  switch (v.kind()) {
    case Kind::Null:
    case Kind::Bool:
    case Kind::Int:
    case Kind::Uint:
    case Kind::Float: return true;
    case Kind::String: return v.as_string().find('\n') == std::string::npos;
    default: return false;
  }
}

// a is the column of the keys and d the number of maps around this one. Maps are written as blocks
// down to d = 2; anything deeper goes on one line as compact JSON.
void write_entries(std::string& out, const Map& map, std::size_t a, std::size_t d) {
  for (const auto& [key, v] : map) {
    out.append(a, ' ');
    out += key_text(key);
    out += ':';
    if (v.is_object()) {
      const Map& m = v.as_object();
      if (m.empty()) {
        // Written out, because a key with nothing after it would read back as null. Empty lists
        // get "[]" for the same reason.
        out += " {}\n";
      } else if (d < 2) {
        out += '\n';
        write_entries(out, m, a + 2, d + 1);
      } else {
        out += ' ';
        append_compact(out, v);
        out += '\n';
      }
      continue;
    }
    if (v.is_array()) {
      const List& list = v.as_array();
      if (list.empty()) {
        out += " []\n";
        continue;
      }
      bool all_scalars = true;
      for (const Value& item : list) all_scalars = all_scalars && is_inline_scalar(item);
      if (all_scalars) {
        std::string inl = "[";
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (i) inl += ", ";
          inl += scalar_text(list[i], true);
        }
        inl += ']';
        // The limit covers the list text with its brackets, in bytes, not the key or the
        // indentation before it. A longer list falls through to one item per line.
        if (inl.size() <= 72) {
          out += ' ';
          out += inl;
          out += '\n';
          continue;
        }
      }
      out += '\n';
      for (const Value& item : list) {
        out.append(a + 2, ' ');
        out += '-';
        if (item.is_string()) {
          if (auto lit = literal_lines(item.as_string())) {
            // The dash stands at a + 2, so the text of the block goes two columns further in.
            append_literal(out, lit->first, lit->second, a + 4);
            continue;
          }
        }
        if (item.is_array()) {
          out += item.as_array().empty() ? std::string(" []") : " " + compact_json(item);
          out += '\n';
        } else if (item.is_object()) {
          const Map& m = item.as_object();
          if (m.empty()) {
            out += " {}\n";
          } else if (d < 2) {
            std::string sub;
            write_entries(sub, m, a + 4, d + 1);
            out += ' ';
            // The map is written at column a + 4 and loses the spaces before its first key, which
            // then follows "- " in exactly that column; the other keys already line up with it.
            out.append(sub, a + 4);
          } else {
            out += ' ';
            append_compact(out, item);
            out += '\n';
          }
        } else {
          out += ' ';
          // Commas and brackets are harmless outside a flow list, so the looser rule applies here.
          out += scalar_text(item, false);
          out += '\n';
        }
      }
      continue;
    }
    if (v.is_string()) {
      if (auto lit = literal_lines(v.as_string())) {
        append_literal(out, lit->first, lit->second, a + 2);
        continue;
      }
    }
    out += ' ';
    out += scalar_text(v, false);
    out += '\n';
  }
}

}  // namespace

Result<Map, ParseError> parse(std::string_view text) {
  Reader r(text);
  return r.document();
}

// Gives a bare word its type: null, boolean, integer, float or else string. The comparisons are
// exact, so "True" is a boolean but "tRUE" is a string.
Value resolve_plain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value{};
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  // "-0" is left out because an integer would lose its sign; it also fails the float test and
  // stays a string.
  if (integer_prefix(s) == s.size() && s != "-0") {
    std::int64_t i;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
    if (ec == std::errc() && p == s.data() + s.size()) {
      // Integers that are not negative become unsigned whatever their size, so a number has one
      // representation when values are compared.
      if (i >= 0) return Value(static_cast<std::uint64_t>(i));
      return Value(i);
    }
    if (s[0] != '-') {
      std::uint64_t u;
      auto [p2, ec2] = std::from_chars(s.data(), s.data() + s.size(), u);
      if (ec2 == std::errc() && p2 == s.data() + s.size()) return Value(u);
    }
    // Too large for 64 bits: 18446744073709551616 is kept as text, so no digit is lost.
    return Value(std::string(s));
  }
  if (looks_like_float(s)) {
    double d;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // Taken as a float only if it would be printed identically. "1.50" prints as 1.5 and "1e3" as
    // 1000.0, so both stay strings and a rewrite does not alter them.
    if (ec == std::errc() && p == s.data() + s.size() && std::isfinite(d) && float_text(d) == s) return Value(d);
  }
  return Value(std::string(s));
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int e = 0;
  std::string_view exp = sci.substr(epos + 1);
  // from_chars does not accept a leading plus sign.
  if (exp[0] == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), e);
  // Exponents from -5 to 15 are written without "e": 1e15 prints as 1000000000000000.0, 1e16 as
  // 1e+16.
  if (e >= -5 && e <= 15) {
    if (e < 0) {
      out += "0.";
      // 0.001 has e = -3, so two zeros come before its digit.
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out += digits;
    } else {
      std::size_t ip = static_cast<std::size_t>(e) + 1;
      if (digits.size() <= ip) {
        out += digits;
        out.append(ip - digits.size(), '0');
        // The ".0" keeps a whole number a float when it is read back.
        out += ".0";
      } else {
        out += digits.substr(0, ip);
        out += '.';
        out += digits.substr(ip);
      }
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += e < 0 ? '-' : '+';
  out += std::to_string(e < 0 ? -e : e);
  return out;
}

// Every escape written here is one read_quoted understands, which lets this serve as the quoted
// form in YAML too. Bytes of UTF-8 sequences pass through unchanged.
std::string json_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    // Where char is signed, bytes above 0x7F would be negative and be mistaken for control
    // characters; the unsigned copy prevents that.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string compact_json(const Value& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

// An empty map gives an empty text, not "{}", which is why a record without fields is just its two
// fences.
std::string render(const Map& map) {
  std::string out;
  write_entries(out, map, 0, 0);
  return out;
}

}  // namespace rez::store::yaml
