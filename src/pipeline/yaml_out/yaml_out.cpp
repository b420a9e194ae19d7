/*
 * Decides whether a text can stand unquoted in YAML and writes it as a JSON string if not, with
 * quotes as the answer in doubtful cases.
 */
#include "pipeline/yaml_out/yaml_out.hpp"

#include <array>

#include "base/json/write.hpp"

namespace rez::yaml_out {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Works on single bytes, so the bytes of a non-ASCII letter fail and the text is quoted.
bool plain_char(char c) {
  return ascii_letter(c) || ascii_digit(c) || c == ' ' || c == '-' || c == '.' || c == '/' || c == '@' || c == '_';
}

bool reads_as_word(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kWords = {"n", "y", "no", "on", "yes", "off", "true", "null", "false"};
  // "false", with 5 letters, is the longest word, so a longer text such as "yesterday" cannot
  // match.
  if (text.size() > 5) return false;
  std::string lower;
  for (char c : text) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  for (std::string_view w : kWords)
    if (lower == w) return true;
  return false;
}

}  // namespace

bool is_plain(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!plain_char(c)) return false;
  // Keeps out 20, -dash and .hidden, whose characters all pass above.
  if (!ascii_letter(text.front()) && text.front() != '_') return false;
  if (text.back() == ' ') return false;
  if (text.find("  ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return false;
  return !reads_as_word(text);
}

std::string scalar(std::string_view text) { return is_plain(text) ? std::string(text) : json::quote(text); }

}  // namespace rez::yaml_out
