/*
 * Makes short texts fit to show: clean_line filters a text one decoded character at a time, while
 * display_label picks which text to use and cleans nothing itself.
 */
#include "base/text/label.hpp"

#include "base/text/text.hpp"

namespace rez::text {

bool hidden_in_label(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

std::string clean_line(std::string_view text, std::size_t max) {
  std::string kept;
  std::size_t n = 0;
  while (!text.empty() && n < max) {
    const Decoded d = decode_step(text);
    text.remove_prefix(d.len);
    // Skipped before n counts it, so with max 2 a tab followed by "abc" gives "ab".
    if (hidden_in_label(d.cp)) continue;
    append_utf8(kept, d.cp);
    ++n;
  }
  return std::string(trim(kept));
}

std::string display_label(const std::optional<std::string>& first, const std::optional<std::string>& second,
                          const std::optional<std::string>& third, std::string_view path) {
  for (const auto* t : {&first, &second, &third})
    if (*t) return **t;
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A path ending in '/' has an empty last part and is given whole.
  if (!last.empty() && valid_utf8(last)) return std::string(last);
  return std::string(path);
}

}  // namespace rez::text
