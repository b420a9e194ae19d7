/*
 * Turns JavaScript or TypeScript source into a flat list of tokens with line numbers, and reads
 * plain literal values back out of that list. The scanner drops spaces and comments and refuses
 * unbalanced or too deeply nested brackets, so the readers can find the end of a group by counting
 * alone. read_literal and read_properties call each other for nested arrays and objects, and the
 * nesting limit also bounds that recursion. An expression that is not a plain literal yields a
 * default LiteralValue, and reading goes on after the next comma.
 */
#include "ui/component_harness/scan.hpp"

#include <charconv>
#include <string_view>

#include "base/text/fill.hpp"
#include "base/text/text.hpp"

namespace rez::component_harness {

namespace {

// The newline is missing on purpose: the scanner handles it first, because it also counts lines.
bool is_space(char32_t c) {
  switch (c) {
    case U'\t': case U'\v': case U'\f': case U'\r': case U' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_ident_start(char32_t c) { return c == U'$' || c == U'_' || text::is_alphabetic(c); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

std::string utf8(char32_t c) { return text::encode_utf8(c); }

// An expression follows these words, so the slash in `return /a/` opens a regular expression,
// while the one in `x / 2` divides.
bool regex_after_word(std::string_view w) {
  for (std::string_view k : {"in", "of", "new", "case", "void", "else", "throw", "return", "typeof", "delete"})
    if (w == k) return true;
  return false;
}

// Whether a `/` at this point starts a regular expression.
bool starts_regex(const Tokens& out) {
  if (out.empty()) return true;
  const SourceToken& p = out.back();
  switch (p.kind) {
    case TokenKind::Punct:
      // After a closing bracket a slash divides, as in `(a) / 2`, and after `<` it belongs to a
      // closing tag such as `</div>`.
      return !(p.ch == U')' || p.ch == U']' || p.ch == U'}' || p.ch == U'<');
    case TokenKind::Word:
      return regex_after_word(p.text);
    default:
      return false;
  }
}

// Tells whether the last token leaves a value due, as in `a: 'x'`. quoted() uses it to tell an
// unclosed string from an apostrophe in markup text.
bool value_expected(const Tokens& out) {
  if (out.empty() || out.back().kind != TokenKind::Punct) return false;
  switch (out.back().ch) {
    case U'&': case U'(': case U',': case U':': case U'=': case U'?': case U'[': case U'|':
      return true;
    default:
      return false;
  }
}

class Scanner {
 public:
  // Decodes to code points up front, so positions count whole characters and lookahead cannot land
  // inside one.
  explicit Scanner(std::string_view source) {
    std::string_view rest = source;
    while (!rest.empty()) {
      text::Decoded d = text::decode_step(rest);
      chars_.push_back(d.cp);
      rest.remove_prefix(d.len);
    }
  }

  Result<Tokens, ScanError> run() {
    const std::size_t n = chars_.size();
    while (pos_ < n) {
      char32_t c = chars_[pos_];
      if (c == U'\n') {
        ++line_;
        ++pos_;
      } else if (is_space(c)) {
        ++pos_;
      } else if (c == U'"' || c == U'\'') {
        if (auto e = quoted(c)) return std::unexpected(*e);
      } else if (c == U'/' && at(pos_ + 1) == U'*') {
        if (auto e = block_comment()) return std::unexpected(*e);
      } else if (c == U'/' && at(pos_ + 1) == U'/') {
        while (pos_ < n && chars_[pos_] != U'\n') ++pos_;
      } else if (c == U'/') {
        // Both comment forms were ruled out above, so this slash is either a division or the start
        // of a regular expression, and the previous token decides.
        if (starts_regex(out_)) {
          if (auto e = regex()) return std::unexpected(*e);
        } else {
          punct(c);
          ++pos_;
        }
      } else if (c == U'`') {
        if (auto e = template_literal()) return std::unexpected(*e);
      } else if (is_ascii_digit(c)) {
        // Takes letters and underscores too, so `0xFF` and `1_000` are single tokens. Whether the
        // text has a decimal value is settled later, in decimal().
        std::size_t s = pos_;
        while (pos_ < n && (chars_[pos_] == U'.' || chars_[pos_] == U'_' || is_ascii_digit(chars_[pos_]) ||
                            is_ascii_letter(chars_[pos_])))
          ++pos_;
        out_.push_back({TokenKind::Number, text_of(s, pos_), 0, line_});
      } else if (is_ident_start(c)) {
        std::size_t s = pos_;
        while (pos_ < n && (is_ident_start(chars_[pos_]) || text::is_numeric(chars_[pos_]))) ++pos_;
        out_.push_back({TokenKind::Word, text_of(s, pos_), 0, line_});
      } else if (c == U'(' || c == U'[' || c == U'{') {
        if (stack_.size() >= kMaxNesting) return std::unexpected(too_deep());
        stack_.push_back({c, line_});
        punct(c);
        ++pos_;
      } else if (c == U')' || c == U']' || c == U'}') {
        if (stack_.empty()) return std::unexpected(ScanError{text::fill("'{}' has nothing to close", {utf8(c)}), line_});
        char32_t want = c == U')' ? U'(' : c == U']' ? U'[' : U'{';
        if (stack_.back().first != want)
          return std::unexpected(ScanError{text::fill("'{}' closes '{}' from line {}",
                                                {utf8(c), utf8(stack_.back().first),
                                                 std::to_string(stack_.back().second)}),
                                           line_});
        stack_.pop_back();
        punct(c);
        ++pos_;
      } else {
        punct(c);
        ++pos_;
      }
    }
    // Reported at the line of the innermost open bracket, which is more use than the end of the
    // source.
    if (!stack_.empty())
      return std::unexpected(ScanError{text::fill("'{}' is never closed", {utf8(stack_.back().first)}), stack_.back().second});
    return std::move(out_);
  }

 private:
  // Gives 0 past the end, so callers can look ahead without a bounds check.
  char32_t at(std::size_t i) const { return i < chars_.size() ? chars_[i] : 0; }
  std::string text_of(std::size_t from, std::size_t to) const {
    std::string s;
    for (std::size_t i = from; i < to; ++i) text::append_utf8(s, chars_[i]);
    return s;
  }
  // Makes one token per character, so `=>` becomes `=` and `>`. It does not move pos_; the caller
  // does.
  void punct(char32_t c) { out_.push_back({TokenKind::Punct, utf8(c), c, line_}); }
  ScanError too_deep() const {
    return {text::fill("brackets and templates are nested more than {} deep", {std::to_string(kMaxNesting)}), line_};
  }

  // Reads ahead on a local index and moves the scanner only once the closing quote is found. If it
  // is not, the quote may become plain punctuation and the text after it is scanned as ordinary
  // source.
  std::optional<ScanError> quoted(char32_t q) {
    const std::size_t n = chars_.size();
    const int open_line = line_;
    std::size_t i = pos_ + 1;
    int lines = 0;
    std::string value;
    bool closed = false;
    while (i < n) {
      char32_t c = chars_[i];
      if (c == q) {
        closed = true;
        break;
      }
      if (c == U'\n') break;
      if (c == U'\\' && i + 1 < n) {
        char32_t e = chars_[i + 1];
        // `\n` and `\t` are decoded. Before other characters the backslash is dropped and the
        // character kept, so `\'` gives `'`.
        if (e == U'n') value += '\n';
        else if (e == U't') value += '\t';
        else text::append_utf8(value, e);
        if (e == U'\n') ++lines;  // a line continuation still ends a line
        i += 2;
        continue;
      }
      text::append_utf8(value, c);
      ++i;
    }
    if (closed) {
      out_.push_back({TokenKind::String, std::move(value), 0, open_line});
      line_ += lines;
      pos_ = i + 1;
      return std::nullopt;
    }
    // In `a: 'x` a value is due, so the missing quote is an error. In `<p>don't</p>` the quote
    // follows a word and is kept as punctuation.
    if (value_expected(out_)) return ScanError{"a string is not closed", open_line};
    punct(q);
    ++pos_;
    return std::nullopt;
  }

  std::optional<ScanError> block_comment() {
    const std::size_t n = chars_.size();
    const int open_line = line_;
    for (std::size_t i = pos_ + 2; i + 1 < n; ++i) {
      if (chars_[i] == U'*' && chars_[i + 1] == U'/') {
        // Newlines are counted once the end is known, so that the following tokens get the right
        // line.
        for (std::size_t k = pos_; k < i; ++k)
          if (chars_[k] == U'\n') ++line_;
        pos_ = i + 2;
        return std::nullopt;
      }
    }
    return ScanError{"a comment is not closed", open_line};
  }

  std::optional<ScanError> regex() {
    const std::size_t n = chars_.size();
    const int open_line = line_;
    std::size_t i = pos_ + 1;
    // A slash inside a character class does not end the expression: `/[/]/` is one token with the
    // text `[/]`.
    bool in_class = false;
    while (true) {
      if (i >= n || chars_[i] == U'\n') return ScanError{"a regular expression is not closed", open_line};
      char32_t c = chars_[i];
      if (c == U'\\') {
        if (i + 1 >= n || chars_[i + 1] == U'\n') return ScanError{"a regular expression is not closed", open_line};
        i += 2;
        continue;
      }
      if (c == U'[') in_class = true;
      else if (c == U']') in_class = false;
      else if (c == U'/' && !in_class) break;
      ++i;
    }
    out_.push_back({TokenKind::Regex, text_of(pos_ + 1, i), 0, open_line});
    // Flags are passed over and not stored, so `/a/gi` leaves a token with the text `a`.
    ++i;
    while (i < n && is_ascii_letter(chars_[i])) ++i;
    pos_ = i;
    return std::nullopt;
  }

  // Skipped whole: -1 on the stack is a literal's text, a positive count an
  // embedded expression's open braces.
  std::optional<ScanError> template_literal() {
    const std::size_t n = chars_.size();
    const int open_line = line_;
    // For `x${ {b: 1} }y` in backticks the stack starts as -1, `${` pushes 1, the inner `{` makes
    // it 2, and the two `}` bring it to 0, which pops it and returns to the text. The last
    // backtick empties the stack and ends the literal.
    std::vector<int> stack{-1};
    std::size_t i = pos_ + 1;
    while (i < n) {
      char32_t c = chars_[i];
      if (c == U'\n') {
        ++line_;
        ++i;
        continue;
      }
      if (stack.back() < 0) {
        if (c == U'\\') {
          if (i + 1 < n && chars_[i + 1] == U'\n') ++line_;
          i += 2;
        } else if (c == U'`') {
          stack.pop_back();
          ++i;
          if (stack.empty()) {
            // The token has no text, so whatever the template held cannot be read from it; its
            // line is that of the opening backtick.
            out_.push_back({TokenKind::Template, {}, 0, open_line});
            pos_ = i;
            return std::nullopt;
          }
        } else if (c == U'$' && at(i + 1) == U'{') {
          // Brackets open around the template count towards the same limit.
          if (stack.size() + stack_.size() >= kMaxNesting) return too_deep();
          stack.push_back(1);
          i += 2;
        } else {
          ++i;
        }
        continue;
      }
      if (c == U'"' || c == U'\'') {
        // Strings inside an expression are stepped over, so a brace in `'}'` does not upset the
        // count. A newline ends the skip and is left for the outer loop to count.
        ++i;
        while (i < n && chars_[i] != c && chars_[i] != U'\n') i += chars_[i] == U'\\' ? 2 : 1;
        if (i < n && chars_[i] == c) ++i;
      } else if (c == U'`') {
        if (stack.size() + stack_.size() >= kMaxNesting) return too_deep();
        stack.push_back(-1);
        ++i;
      } else if (c == U'{') {
        ++stack.back();
        ++i;
      } else if (c == U'}') {
        if (--stack.back() == 0) stack.pop_back();
        ++i;
      } else {
        ++i;
      }
    }
    return ScanError{"a template literal is not closed", open_line};
  }

  std::vector<char32_t> chars_;
  std::size_t pos_ = 0;
  int line_ = 1;
  Tokens out_;
  // The brackets still open, innermost last, with the lines they were opened on.
  std::vector<std::pair<char32_t, int>> stack_;
};

bool is_closer(const SourceToken& t) {
  return t.kind == TokenKind::Punct && (t.ch == U')' || t.ch == U']' || t.ch == U'}');
}

// Forward to the next `,` at this nesting level, or to `end`.
std::size_t skip_to_comma(const Tokens& tokens, std::size_t i, std::size_t end) {
  while (i < end) {
    if (is_punct(tokens[i], U',')) return i;
    // A group is jumped as a whole, so from `f(a, b), c` the comma found is the one after the `)`.
    i = is_opener(tokens[i]) ? group_end(tokens, i) + 1 : i + 1;
  }
  return end;
}

// Reads plain decimal numbers: `1_000` gives 1000 and `2.5e3` gives 2500. There is no value for
// `0xFF` or `10n`, where characters are left over, nor for a number too large for a double.
std::optional<double> decimal(std::string_view written) {
  std::string s;
  for (char c : written)
    if (c != '_') s += c;
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (!digits()) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits();
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return d;
}

}  // namespace

// Compares content and not lines, so equal code matches wherever it stands.
bool same_token(const SourceToken& a, const SourceToken& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == TokenKind::Punct) return a.ch == b.ch;
  // Template tokens carry no text, so two of them cannot be told apart here.
  if (a.kind == TokenKind::Template) return true;
  return a.text == b.text;
}

bool is_punct(const SourceToken& t, char32_t ch) { return t.kind == TokenKind::Punct && t.ch == ch; }
bool is_word(const SourceToken& t, std::string_view word) { return t.kind == TokenKind::Word && t.text == word; }
bool is_opener(const SourceToken& t) {
  return t.kind == TokenKind::Punct && (t.ch == U'(' || t.ch == U'[' || t.ch == U'{');
}

Result<Tokens, ScanError> scan_source(std::string_view source) { return Scanner(source).run(); }

// Returns the index of the bracket that closes the group opened at `start`. Kinds of brackets are
// not compared, which is enough because scan_source has already matched them. If no group closes,
// the last index is returned, and 0 for an empty list.
std::size_t group_end(const Tokens& tokens, std::size_t start) {
  if (tokens.empty()) return 0;
  std::size_t depth = 0;
  for (std::size_t i = start; i < tokens.size(); ++i) {
    if (is_opener(tokens[i])) ++depth;
    else if (is_closer(tokens[i]) && depth > 0 && --depth == 0) return i;
  }
  return tokens.size() - 1;
}

// Reads the value at `start`, which must be a valid index, and returns it with the position to go
// on from: the next comma at this level, or `end`. Other words, templates and regular expressions
// leave the value at its default.
std::pair<LiteralValue, std::size_t> read_literal(const Tokens& tokens, std::size_t start, std::size_t end) {
  using Kind = LiteralValue::Kind;
  LiteralValue v;
  std::size_t next = start + 1;
  const SourceToken& t = tokens[start];
  switch (t.kind) {
    case TokenKind::Word:
      if (t.text == "true" || t.text == "false") {
        v.kind = Kind::Bool;
        v.flag = t.text == "true";
      } else if (t.text == "null") {
        v.kind = Kind::Null;
      }
      break;
    case TokenKind::String:
      v.kind = Kind::String;
      v.text = t.text;
      break;
    case TokenKind::Number:
      if (auto d = decimal(t.text)) {
        v.kind = Kind::Number;
        v.number = *d;
      }
      break;
    case TokenKind::Punct:
      // The scanner keeps the sign apart, so `-5` arrives as two tokens and both are consumed
      // here.
      if (t.ch == U'-' && start + 1 < end && tokens[start + 1].kind == TokenKind::Number) {
        if (auto d = decimal(tokens[start + 1].text)) {
          v.kind = Kind::Number;
          v.number = -*d;
        }
        next = start + 2;
      } else if (t.ch == U'[') {
        v.kind = Kind::Array;
        std::size_t close = group_end(tokens, start);
        std::size_t i = start + 1;
        while (i < close) {
          // Commas are stepped over without adding an item, so a trailing comma adds nothing to
          // the array.
          if (is_punct(tokens[i], U',')) {
            ++i;
            continue;
          }
          auto [item, stop] = read_literal(tokens, i, close);
          v.items.push_back(std::move(item));
          // Moves on by at least one token, so the loop ends whatever the nested call returns.
          i = stop > i ? stop : i + 1;
        }
        next = close + 1;
      } else if (t.ch == U'{') {
        v.kind = Kind::Object;
        std::size_t close = group_end(tokens, start);
        v.props = read_properties(tokens, start + 1, close);
        next = close + 1;
      }
      break;
    default:
      break;
  }
  if (next < end) {
    const SourceToken& after = tokens[next];
    if (is_punct(after, U',')) return {std::move(v), next};
    // A literal followed by more code is part of a larger expression, so `1 + 2` or `[1].map(f)`
    // loses its value. Type suffixes change nothing at run time, so `'a' as const` keeps it.
    if (!is_word(after, "as") && !is_word(after, "satisfies")) v = LiteralValue{};
    return {std::move(v), skip_to_comma(tokens, next, end)};
  }
  return {std::move(v), next < end ? next : end};
}

std::vector<LiteralProperty> read_properties(const Tokens& tokens, std::size_t start, std::size_t end) {
  std::vector<LiteralProperty> out;
  std::size_t i = start;
  while (i < end) {
    const SourceToken& t = tokens[i];
    // Needs a key, a colon and at least one token of value before `end`, since read_literal reads
    // the token it is given without a check.
    if ((t.kind == TokenKind::Word || t.kind == TokenKind::String) && i + 2 < end && is_punct(tokens[i + 1], U':')) {
      auto [value, stop] = read_literal(tokens, i + 2, end);
      out.push_back({t.text, std::move(value)});
      i = stop > i ? stop : i + 1;
    } else if (is_punct(t, U',')) {
      ++i;
    } else {
      // Spreads, shorthand names, methods and computed keys land here and are passed over: `a: 1,
      // ...rest, b: 2` yields `a` and `b`.
      std::size_t stop = skip_to_comma(tokens, i, end);
      i = stop > i ? stop : i + 1;
    }
  }
  return out;
}

// The pointer leads into `props`, so it is good only while that vector lives unchanged; it is null
// when the key is absent.
const LiteralProperty* find_property(const std::vector<LiteralProperty>& props, std::string_view key) {
  for (const auto& p : props)
    if (p.key == key) return &p;
  return nullptr;
}

}  // namespace rez::component_harness
