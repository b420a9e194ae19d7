/*
 * Three independent helpers that take text and return a fresh result without shared state. The two
 * string builders work on bytes, while the classifier takes one decoded character.
 */
#include "ui/mdx_convert/escape.hpp"

#include "base/text/text.hpp"

namespace rez::mdx_convert {

Escaped escape_text(std::string_view text) {
  Escaped out;
  // `<` and `{` are single bytes and never part of a longer UTF-8
  // character, so walking the bytes copies every character whole.
  std::size_t from = 0;
  for (std::size_t i = text.find_first_of("<{"); i != std::string_view::npos; i = text.find_first_of("<{", i + 1)) {
    std::size_t slashes = 0;
    while (slashes < i && text[i - 1 - slashes] == '\\') ++slashes;
    // An odd run means its last backslash already escapes this character. `a\<b` has one and is
    // left alone; in `a\\<b` the two pair up, so a third is added.
    if (slashes % 2 == 1) continue;
    if (out.count == 0) out.text.reserve(text.size() + 8);
    out.text.append(text.substr(from, i - from));
    out.text += '\\';
    ++out.count;
    // The next copy starts at the special character itself, so it lands right behind its new
    // backslash.
    from = i;
  }
  if (out.count == 0) {
    out.text.assign(text);
    return out;
  }
  out.text.append(text.substr(from));
  return out;
}

std::string encode_address(std::string_view address) {
  std::string out;
  out.reserve(address.size());
  for (const char c : address) {
    switch (c) {
      case ' ': out += "%20"; break;
      case '(': out += "%28"; break;
      case ')': out += "%29"; break;
      case '{': out += "%7B"; break;
      case '}': out += "%7D"; break;
      case '<': out += "%3C"; break;
      case '>': out += "%3E"; break;
      default: out += c;
    }
  }
  return out;
}

bool is_punctuation_like(char32_t c) {
  if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9')) return false;
  return !text::is_alphanumeric(c) && !text::is_whitespace(c);
}

}  // namespace rez::mdx_convert
