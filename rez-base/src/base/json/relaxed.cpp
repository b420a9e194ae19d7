#include "base/json/relaxed.hpp"

#include <string>

#include "base/json/parse.hpp"
#include "base/text/text.hpp"

namespace rez::json {

namespace {

constexpr std::size_t kRelaxedMaxBytes = 2000000;
constexpr long kRelaxedMaxNesting = 100;

// Copies string literals through unchanged and hands every other position
// to `step`, which appends what it keeps and gives the last index it read.
template <class Step>
std::string relaxed_outside_strings(std::string_view s, Step step) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') {
      out += '"';
      for (++i; i < s.size(); ++i) {
        out += s[i];
        // An escaped character is copied together with its backslash, so the quote in \" does not
        // end the literal.
        if (s[i] == '\\' && i + 1 < s.size()) out += s[++i];
        else if (s[i] == '"') break;
      }
      continue;
    }
    i = step(i, out);
  }
  return out;
}

std::string relaxed_strip_comments(std::string_view s) {
  return relaxed_outside_strings(s, [s](std::size_t i, std::string& out) {
    if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      const std::size_t nl = s.find('\n', i);
      // Stops just before the line break, which the walker then copies, so later lines keep their
      // numbers.
      return (nl == std::string_view::npos ? s.size() : nl) - 1;
    }
    if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const std::size_t end = s.find("*/", i + 2);
      const std::size_t stop = end == std::string_view::npos ? s.size() : end + 2;
      for (std::size_t j = i; j < stop; ++j)
        if (s[j] == '\n') out += '\n';
      out += ' ';
      return stop - 1;
    }
    out += s[i];
    return i;
  });
}

std::string relaxed_drop_trailing_commas(std::string_view s) {
  return relaxed_outside_strings(s, [s](std::size_t i, std::string& out) {
    if (s[i] == ',') {
      std::size_t j = i + 1;
      while (j < s.size()) {
        text::Decoded d = text::decode_step(s.substr(j));
        if (!d.valid || !text::is_whitespace(d.cp)) break;
        j += d.len;
      }
      // Only the comma is skipped; the white space looked past is copied by later steps.
      if (j < s.size() && (s[j] == '}' || s[j] == ']')) return i;
    }
    out += s[i];
    return i;
  });
}

}  // namespace

bool nesting_too_deep(std::string_view text) {
  long depth = 0;
  for (char c : text) {
    if (c == '[' || c == '{') {
      if (++depth > kRelaxedMaxNesting) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Result<Value, ParseError> parse_relaxed_or_error(std::string_view text) {
  if (text.size() > kRelaxedMaxBytes) return std::unexpected(ParseError{"over 2000000 bytes", 0, 0});
  if (nesting_too_deep(text)) return std::unexpected(ParseError{"nested deeper than 100 levels", 0, 0});
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return parse(relaxed_drop_trailing_commas(relaxed_strip_comments(text)));
}

std::optional<Value> parse_relaxed(std::string_view text) {
  auto v = parse_relaxed_or_error(text);
  if (!v) return std::nullopt;
  // *v is an lvalue, so without the move the whole tree would be copied.
  return std::move(*v);
}

}  // namespace rez::json
