#include "base/json/relaxed.hpp"

#include <string>

#include "base/json/parse.hpp"
#include "base/text/text.hpp"

namespace rez::json {

namespace {

constexpr std::size_t kRelaxedMaxBytes = 2000000;
constexpr long kRelaxedMaxNesting = 100;

std::string relaxed_strip_comments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < s.size()) out += s[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      std::size_t nl = s.find('\n', i);
      i = (nl == std::string_view::npos ? s.size() : nl) - 1;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      std::size_t end = s.find("*/", i + 2);
      std::size_t stop = end == std::string_view::npos ? s.size() : end + 2;
      for (std::size_t j = i; j < stop; ++j)
        if (s[j] == '\n') out += '\n';
      out += ' ';
      i = stop - 1;
    } else {
      out += c;
    }
  }
  return out;
}

std::string relaxed_drop_trailing_commas(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < s.size()) out += s[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == ',') {
      std::size_t j = i + 1;
      while (j < s.size()) {
        text::Decoded d = text::decode_step(s.substr(j));
        if (!d.valid || !text::is_whitespace(d.cp)) break;
        j += d.len;
      }
      if (j < s.size() && (s[j] == '}' || s[j] == ']')) continue;
    }
    out += c;
  }
  return out;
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

std::optional<Value> parse_relaxed(std::string_view text) {
  if (text.size() > kRelaxedMaxBytes || nesting_too_deep(text)) return std::nullopt;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string cleaned = relaxed_drop_trailing_commas(relaxed_strip_comments(text));
  auto v = parse(cleaned);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace rez::json
