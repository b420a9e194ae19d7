// The literal reader of expressions, and the resolution of its references.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text/text.hpp"
#include "ui/mdx_check/props.hpp"

namespace rez::mdx_check {

namespace {

bool literal_blank(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// ASCII letters only: a name stops before any other letter, and the text left over then makes the
// literal fail.
bool name_start(char c) { return ascii_letter(c) || c == '$' || c == '_'; }
bool name_part(char c) { return name_start(c) || ascii_digit(c); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number whose digits from_chars found out of range: whether its
// magnitude is below the smallest double (it then reads as zero) rather
// than above the largest.
bool number_underflows(std::string_view token) {
  // Finds the decimal place of the first nonzero digit, counting integer and fraction digits in
  // one sequence, and shifts it by the exponent. No digit is converted to a double, so the length
  // of the number does not matter.
  std::size_t i = 0;
  if (i < token.size() && token[i] == '-') ++i;
  std::int64_t int_len = 0;
  std::int64_t first_nonzero = -1;  // index among all digits
  std::int64_t digit_index = 0;
  for (; i < token.size() && ascii_digit(token[i]); ++i, ++digit_index, ++int_len)
    if (first_nonzero < 0 && token[i] != '0') first_nonzero = digit_index;
  if (i < token.size() && token[i] == '.') {
    ++i;
    for (; i < token.size() && ascii_digit(token[i]); ++i, ++digit_index)
      if (first_nonzero < 0 && token[i] != '0') first_nonzero = digit_index;
  }
  std::int64_t exp = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    // The exponent stops growing at 100000000 or above, which leaves it below 1000000000 and clear
    // of overflow; the remaining digits are only skipped.
    for (; i < token.size() && ascii_digit(token[i]); ++i)
      if (exp < 100000000) exp = exp * 10 + (token[i] - '0');
    if (negative) exp = -exp;
  }
  // With no nonzero digit the number is zero, whatever its exponent.
  if (first_nonzero < 0) return true;
  // The sum is the power of ten of the leading digit. For 0.001e-400 it is 1 - 3 - 1 - 400 = -403,
  // an underflow; for 1e400 it is 1 - 0 - 1 + 400 = 400, an overflow.
  return int_len - first_nonzero - 1 + exp < 0;
}

}  // namespace

// Valid UTF-8 is read in place, so the caller's text must outlive the reader. Otherwise the reader
// works on a repaired copy that it owns. Either way the string code below can rely on whole
// characters.
LiteralReader::LiteralReader(std::string_view text) {
  if (text::valid_utf8(text)) {
    text_ = text;
  } else {
    owned_ = text::lossy_utf8(text);
    text_ = owned_;
  }
}

// Skips blanks and both kinds of comment. False means a block comment that is not closed. True can
// still leave the position at the end of the text, so callers check at_end before they read a
// character.
bool LiteralReader::skip_blanks() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (literal_blank(c)) {
      ++pos_;
    } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
      comment_seen_ = true;
      std::size_t end = text_.find("*/", pos_ + 2);
      if (end == std::string_view::npos) {
        pos_ = text_.size();
        return false;
      }
      pos_ = end + 2;
    } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
      comment_seen_ = true;
      // Stops at the line break itself, which the next round takes as a blank. The end of the text
      // closes such a comment too, without failure.
      pos_ += 2;
      while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '\r') ++pos_;
    } else {
      break;
    }
  }
  return true;
}

// Expects the position on the opening quote, single or double, and leaves it after the matching
// one. On failure the position is somewhere inside the string; the callers give up the whole
// literal and do not try again from there.
std::optional<std::string> LiteralReader::quoted() {
  char quote = text_[pos_++];
  std::string out;
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == quote) {
      ++pos_;
      return out;
    }
    // A bare line break ends the attempt; within a string it is accepted only after a backslash,
    // where it adds nothing to the text.
    if (c == '\n' || c == '\r') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) return std::nullopt;
    char e = text_[pos_];
    switch (e) {
      case '\n':
        ++pos_;
        continue;
      case '\r':
        ++pos_;
        // Takes "\r\n" as one break; the "\n" left alone would fail as a bare line break in the
        // next round.
        if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
        continue;
      case 'b': out += '\b'; ++pos_; continue;
      case 'f': out += '\f'; ++pos_; continue;
      case 'n': out += '\n'; ++pos_; continue;
      case 'r': out += '\r'; ++pos_; continue;
      case 't': out += '\t'; ++pos_; continue;
      case 'v': out += '\v'; ++pos_; continue;
      case '0': out += '\0'; ++pos_; continue;
      case 'u': {
        ++pos_;
        char32_t cp = 0;
        if (pos_ < text_.size() && text_[pos_] == '{') {
          ++pos_;
          std::size_t digits = 0;
          while (pos_ < text_.size() && text_[pos_] != '}') {
            int h = hex_value(text_[pos_]);
            if (h < 0) return std::nullopt;
            cp = cp * 16 + static_cast<char32_t>(h);
            // Tested after each digit, so `cp` is at most 0x10FFFF before the next multiplication
            // by 16 and cannot overflow, however many leading zeros are written.
            if (cp > 0x10FFFF) return std::nullopt;
            ++digits;
            ++pos_;
          }
          if (pos_ >= text_.size() || digits == 0) return std::nullopt;
          ++pos_;
        } else {
          // Reads exactly four hex digits and moves the position only when all four are good, so a
          // failed try leaves it in place.
          auto four = [&](char32_t& v) {
            if (pos_ + 4 > text_.size()) return false;
            v = 0;
            for (int k = 0; k < 4; ++k) {
              int h = hex_value(text_[pos_ + k]);
              if (h < 0) return false;
              v = v * 16 + static_cast<char32_t>(h);
            }
            pos_ += 4;
            return true;
          };
          if (!four(cp)) return std::nullopt;
          // A high surrogate followed by an escaped low one is one character.
          if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 1 < text_.size() && text_[pos_] == '\\' &&
              text_[pos_ + 1] == 'u') {
            std::size_t back = pos_;
            pos_ += 2;
            char32_t low = 0;
            if (four(low) && low >= 0xDC00 && low <= 0xDFFF)
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            else
              pos_ = back;
          }
        }
        text::append_utf8(out, cp);  // a lone surrogate becomes U+FFFD
        continue;
      }
      default: {
        // U+2028 and U+2029 continue the line like a line feed; any other
        // escaped character stands for itself.
        text::Decoded d = text::decode_step(text_.substr(pos_));
        if (d.cp == 0x2028 || d.cp == 0x2029) {
          pos_ += d.len;
          continue;
        }
        // Copies all bytes of the character, so one of several bytes is not split after the
        // backslash.
        out.append(text_.substr(pos_, d.len));
        pos_ += d.len;
        continue;
      }
    }
  }
  return std::nullopt;
}

// Marks the extent of the number by hand, because from_chars alone would accept forms that are not
// wanted, such as 012 or "1.". The position moves only on success.
std::optional<Literal> LiteralReader::number() {
  std::size_t start = pos_;
  std::size_t i = pos_;
  if (i < text_.size() && text_[i] == '-') ++i;
  if (i >= text_.size() || !ascii_digit(text_[i])) return std::nullopt;
  // A leading zero stands alone: in 012 the scan stops at the 1, and the check after the exponent
  // refuses it.
  if (text_[i] == '0') {
    ++i;
  } else {
    while (i < text_.size() && ascii_digit(text_[i])) ++i;
  }
  if (i + 1 < text_.size() && text_[i] == '.' && ascii_digit(text_[i + 1])) {
    i += 2;
    while (i < text_.size() && ascii_digit(text_[i])) ++i;
  }
  if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text_.size() && (text_[j] == '+' || text_[j] == '-')) ++j;
    // The exponent is taken only when it has a digit. In `1e+` the scan stays at the e, which then
    // fails as a name character.
    if (j < text_.size() && ascii_digit(text_[j])) {
      while (j < text_.size() && ascii_digit(text_[j])) ++j;
      i = j;
    }
  }
  // The number must not run into a name or another dot, so 12px, 1. and 1.2.3 are refused whole
  // instead of being read in part.
  if (i < text_.size() && (name_part(text_[i]) || text_[i] == '.')) return std::nullopt;
  std::string_view token = text_.substr(start, i - start);
  double x = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), x);
  if (ec == std::errc::result_out_of_range) {
    // Too small a number reads as zero with its sign kept: -1e-400 gives -0.0. Too large a one,
    // such as 1e400, fails.
    if (!number_underflows(token)) return std::nullopt;
    x = token.front() == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != token.data() + token.size()) {
    return std::nullopt;
  }
  if (!std::isfinite(x)) return std::nullopt;
  pos_ = i;
  Literal out;
  out.value = json_number(x);
  return out;
}

std::optional<std::string> LiteralReader::name() {
  if (pos_ >= text_.size() || !name_start(text_[pos_])) return std::nullopt;
  std::size_t start = pos_;
  while (pos_ < text_.size() && name_part(text_[pos_])) ++pos_;
  return std::string(text_.substr(start, pos_ - start));
}

// Reads true, false, null, or a dotted path that becomes a Reference. No blanks are allowed around
// the dots, and any other single word, `data` alone included, fails.
std::optional<Literal> LiteralReader::name_path() {
  std::vector<std::string> parts;
  auto first = name();
  if (!first) return std::nullopt;
  parts.push_back(std::move(*first));
  while (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    auto next = name();
    if (!next) return std::nullopt;
    parts.push_back(std::move(*next));
  }
  Literal out;
  if (parts.size() == 1) {
    if (parts[0] == "true") out.value = true;
    else if (parts[0] == "false") out.value = false;
    else if (parts[0] == "null") out.value = nullptr;
    else return std::nullopt;
    return out;
  }
  // `data` takes exactly one id, so `data.a.b` is refused, while `frontmatter` may go to any
  // depth, as in `frontmatter.author.name`.
  bool data = parts[0] == "data" && parts.size() == 2;
  bool frontmatter = parts[0] == "frontmatter";
  if (!data && !frontmatter) return std::nullopt;
  out.kind = Literal::Kind::Reference;
  out.path = std::move(parts);
  return out;
}

// Decides what follows an item. More leaves the position on the first character of the next item.
// One comma before the close is allowed; in `[1,,2]` the second comma is met where a value should
// be and fails there.
LiteralReader::Next LiteralReader::after_item(char close) {
  if (!skip_blanks() || at_end()) return Next::Fail;
  if (text_[pos_] == close) {
    ++pos_;
    return Next::Done;
  }
  if (text_[pos_] != ',') return Next::Fail;
  ++pos_;
  if (!skip_blanks() || at_end()) return Next::Fail;
  if (text_[pos_] == close) {  // a comma before the end
    ++pos_;
    return Next::Done;
  }
  return Next::More;
}

// Done covers the empty container. At the end of the text this still answers More, so what reads
// next has to check for the end: value() does so itself, and object() does so before its key.
LiteralReader::Next LiteralReader::open(char close) {
  ++pos_;  // the opening bracket or brace
  if (!skip_blanks()) return Next::Fail;
  if (!at_end() && text_[pos_] == close) {
    ++pos_;
    return Next::Done;
  }
  return Next::More;
}

std::optional<Literal> LiteralReader::list(std::uint64_t level, std::uint64_t limit) {
  Literal out;
  out.kind = Literal::Kind::List;
  // The loop also carries failure: Fail from open() or after_item() enters the body and returns at
  // once. An empty list does not enter it.
  for (Next next = open(']'); next != Next::Done; next = after_item(']')) {
    if (next == Next::Fail) return std::nullopt;
    auto item = value(level, limit);
    if (!item) return std::nullopt;
    out.items.push_back(std::move(*item));
  }
  return out;
}

std::optional<Literal> LiteralReader::object(std::uint64_t level, std::uint64_t limit) {
  Literal out;
  out.kind = Literal::Kind::Object;
  for (Next next = open('}'); next != Next::Done; next = after_item('}')) {
    // at_end is tested because open() may answer More with nothing left, and the key is read
    // straight from the text.
    if (next == Next::Fail || at_end()) return std::nullopt;
    std::optional<std::string> key;
    // A key is a quoted string or a bare name; a bare number as a key fails.
    if (text_[pos_] == '"' || text_[pos_] == '\'') key = quoted();
    else key = name();
    if (!key) return std::nullopt;
    if (!skip_blanks() || at_end() || text_[pos_] != ':') return std::nullopt;
    ++pos_;
    if (!skip_blanks()) return std::nullopt;
    auto member = value(level, limit);
    if (!member) return std::nullopt;
    // A repeated key is kept as a second member in written order. Whoever reads the members must
    // settle it, as resolve() does by letting the last one count.
    out.members.push_back(LiteralMember{std::move(*key), std::move(*member)});
  }
  return out;
}

// `level` is the nesting of the container the value stands in (0 for the
// outermost value); a list or object opens the next level.
std::optional<Literal> LiteralReader::value(std::uint64_t level, std::uint64_t limit) {
  if (pos_ >= text_.size()) return std::nullopt;
  char c = text_[pos_];
  if (c == '[' || c == '{') {
    // With a limit of 1, `[1]` is read and `[[1]]` fails at the inner list. The fixed ceiling
    // applies whatever limit the caller passes, because list() and object() recurse through here.
    // The flag tells this failure from malformed text.
    if (level + 1 > limit || level + 1 > kLiteralNestingCeiling) {
      limit_hit_ = true;
      return std::nullopt;
    }
    return c == '[' ? list(level + 1, limit) : object(level + 1, limit);
  }
  if (c == '"' || c == '\'') {
    auto s = quoted();
    if (!s) return std::nullopt;
    Literal out;
    out.value = std::move(*s);
    return out;
  }
  if (c == '-' || ascii_digit(c)) return number();
  if (name_start(c)) return name_path();
  return std::nullopt;
}

std::optional<Literal> read_literal(LiteralReader& reader, std::uint64_t limit) {
  return reader.value(0, limit);
}

// Reads one literal that must fill the whole text, apart from blanks and comments around it. Text
// holding nothing else is Empty, the one outcome that reports whether a comment was seen.
LiteralOutcome parse_literal(std::string_view text, std::uint64_t limit) {
  LiteralReader reader(text);
  LiteralOutcome out;
  if (!reader.skip_blanks()) return out;
  if (reader.at_end()) {
    out.kind = LiteralOutcome::Kind::Empty;
    out.comment_seen = reader.comment_seen();
    return out;
  }
  auto lit = read_literal(reader, limit);
  // Set before the failure return below, so the caller can tell nesting that is too deep from a
  // syntax error.
  out.limit_hit = reader.limit_hit();
  // Text left after the literal fails the whole read: `1 2` is not taken as 1.
  if (!lit || !reader.skip_blanks() || !reader.at_end()) return out;
  out.kind = LiteralOutcome::Kind::Value;
  out.literal = std::move(*lit);
  return out;
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Replaces references by the values they name. It holds references to the caller's state: the node
// count lives in the checker and grows from literal to literal, while `unresolved` and
// `budget_spent` report back what went wrong.
struct ReferenceResolution {
  Checker& checker;
  std::vector<std::vector<std::string>>& unresolved;
  bool& budget_spent;

  // Whether a value of `nodes` nodes still fits the file's budget; adds
  // them to the file's count either way.
  bool take(std::uint64_t nodes) {
    // Saturates, so that a count far over the limit cannot wrap round and seem to fit again.
    checker.literal_nodes = saturating_add(checker.literal_nodes, nodes);
    if (checker.literal_nodes > checker.contract.limits.literal_nodes) {
      budget_spent = true;
      return false;
    }
    return true;
  }

  // How far the count may go before it is over the budget whatever
  // follows: counting stops there.
  std::uint64_t room() const {
    std::uint64_t limit = checker.contract.limits.literal_nodes;
    // Compared before subtracting: take() may have pushed the count over the limit, and the
    // unsigned difference would then wrap to a huge room.
    return checker.literal_nodes >= limit ? 0 : limit - checker.literal_nodes;
  }

  json::Value data_rows(const std::string& id) {
    for (const DataBlock& block : checker.data_blocks) {
      if (block.id != id) continue;
      std::uint64_t cap = room();
      // Starts at 1 for the list itself, then adds one for each row and the nodes of each cell:
      // two rows of three plain cells make 1 + 2 * (1 + 3) = 9. Counting ends soon after the cap
      // is passed, as the value cannot fit any more.
      std::uint64_t nodes = 1;
      for (const json::Object& row : block.rows) {
        if (nodes > cap) break;
        nodes = saturating_add(nodes, 1);
        for (const auto& [key, cell] : row) {
          if (nodes > cap) break;
          nodes = saturating_add(nodes, count_nodes_upto(cell, cap));
        }
      }
      // The rows are copied only after they are known to fit, so a block over the budget costs no
      // copy.
      if (!take(nodes)) return nullptr;
      json::Array rows;
      rows.reserve(block.rows.size());
      for (const json::Object& row : block.rows) rows.emplace_back(row);
      return rows;
    }
    unresolved.push_back({"data", id});
    return nullptr;
  }

  json::Value frontmatter(const std::vector<std::string>& path) {
    const json::Object* at = &checker.frontmatter;
    const json::Value* found = nullptr;
    // Starts after the word `frontmatter` itself. resolve() calls this with at least two parts, so
    // `found` is set by the time it is counted.
    for (std::size_t i = 1; i < path.size(); ++i) {
      if (at == nullptr || (found = at->find(path[i])) == nullptr) {
        unresolved.push_back(path);
        return nullptr;
      }
      // Null when the value is not an object. If the path goes on, the next round then reports it
      // whole: `frontmatter.author.name` is unresolved when author is a text.
      at = found->get_object();
    }
    if (!take(count_nodes_upto(*found, room()))) return nullptr;
    return *found;
  }

  // Builds the JSON value depth first. What is written in the literal itself is not charged to the
  // budget here; only the values that references bring in are.
  json::Value resolve(const Literal& lit) {
    switch (lit.kind) {
      case Literal::Kind::Value:
        return lit.value;
      case Literal::Kind::List: {
        json::Array out;
        out.reserve(lit.items.size());
        for (const Literal& item : lit.items) out.push_back(resolve(item));
        return out;
      }
      case Literal::Kind::Object: {
        // A key written again replaces the value in its first place; found
        // through a map, so that an object of many members is not quadratic.
        json::Object out;
        // Maps each key to its index in `out`: `{a: 1, b: 2, a: 3}` gives a: 3, b: 2. The views
        // point into the literal's members, which outlive the map.
        std::unordered_map<std::string_view, std::size_t> place;
        place.reserve(lit.members.size());
        for (const auto& [key, member] : lit.members) {
          auto [it, fresh] = place.try_emplace(key, out.size());
          if (fresh) out.push_back(key, resolve(member));
          else out.members()[it->second].second = resolve(member);
        }
        return out;
      }
      case Literal::Kind::Reference:
        // Once the budget is spent, later references become null without a lookup, and they are
        // not listed as unresolved.
        if (budget_spent) return nullptr;
        if (lit.path.size() == 2 && lit.path[0] == "data") return data_rows(lit.path[1]);
        if (lit.path.size() >= 2 && lit.path[0] == "frontmatter") return frontmatter(lit.path);
        unresolved.push_back(lit.path);
        return nullptr;
    }
    return nullptr;
  }
};

// Gathers paths in written order without looking them up, so a reference used twice appears twice,
// and so does one that names nothing.
void collect_references(const Literal& lit, std::vector<std::vector<std::string>>& out) {
  switch (lit.kind) {
    case Literal::Kind::Value:
      return;
    case Literal::Kind::List:
      for (const Literal& item : lit.items) collect_references(item, out);
      return;
    case Literal::Kind::Object:
      for (const auto& member : lit.members) collect_references(member.value, out);
      return;
    case Literal::Kind::Reference:
      out.push_back(lit.path);
      return;
  }
}

}  // namespace

json::Value resolve_references(Checker& checker, const Literal& literal,
                               std::vector<std::vector<std::string>>& unresolved, bool& budget_spent) {
  ReferenceResolution r{checker, unresolved, budget_spent};
  return r.resolve(literal);
}

std::vector<std::vector<std::string>> literal_references(const Literal& literal) {
  std::vector<std::vector<std::string>> out;
  collect_references(literal, out);
  return out;
}

// Stops as soon as the count passes the cap, so the result is at most cap + 1, which means "over".
// With a cap of 3, a list of ten numbers gives 4.
std::uint64_t count_nodes_upto(const json::Value& value, std::uint64_t cap) {
  // An explicit stack: values from the front matter nest as deep as their
  // reader let them.
  std::uint64_t count = 0;
  std::vector<const json::Value*> todo{&value};
  while (!todo.empty()) {
    const json::Value* v = todo.back();
    todo.pop_back();
    if (count > cap) return count;
    ++count;
    if (const json::Array* a = v->get_array()) {
      for (auto it = a->rbegin(); it != a->rend(); ++it) todo.push_back(&*it);
    } else if (const json::Object* o = v->get_object()) {
      for (auto it = o->members().rbegin(); it != o->members().rend(); ++it) todo.push_back(&it->second);
    }
  }
  return count;
}

std::uint64_t count_nodes(const json::Value& value) {
  // One below the maximum, so that cap + 1, the highest count that can be returned, still fits the
  // type.
  return count_nodes_upto(value, std::numeric_limits<std::uint64_t>::max() - 1);
}

}  // namespace rez::mdx_check
