#include "agents/loopguard/fingerprint.hpp"

#include <re2/re2.h>

#include <vector>

#include "base/text/text.hpp"

namespace rez::loopguard {
namespace {

// The command's words at every Unicode white space.
std::vector<std::string_view> words_fingerprint(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t at = i;
    const auto c = static_cast<unsigned char>(s[i]);
    // The sequence length from the lead byte; a stray byte counts as one.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    const std::string_view ch = s.substr(i, len);
    i += ch.size();
    // Bytes E2 80 83 decode to U+2003, a space. Invalid bytes become U+FFFD and stay part of the
    // word.
    const char32_t cp = text::valid_utf8(ch) ? [&] {
      char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (std::size_t k = 1; k < ch.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(ch[k]) & 0x3F);
      return v;
    }() : char32_t{0xFFFD};
    if (text::is_whitespace(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::string turn_fingerprint(std::string_view tool, std::string_view command, std::string_view failure) {
  static const RE2 path_re(R"((?:[A-Za-z0-9_.\-]+/)+[A-Za-z0-9_.\-]+)");
  static const RE2 number_re(R"(0x[0-9a-fA-F]+|\d+)");
  const auto w = words_fingerprint(command);
  std::string signature;
  if (!w.empty()) {
    signature = std::string(w[0]);
    // The second word counts only if it looks like a subcommand: "git push" keeps both, "ls -la"
    // and "python run.py" only the first.
    if (w.size() > 1 && !w[1].starts_with('-') && w[1].find_first_of("/.=") == std::string_view::npos)
      signature += " " + std::string(w[1]);
  }
  std::string text = text::ascii_lower(failure);
  // A path has a '/', a number a digit: a text without them is left as it is
  // without asking the patterns.
  if (text.find('/') != std::string::npos) RE2::GlobalReplace(&text, path_re, "<p>");
  if (text.find_first_of("0123456789") != std::string::npos) RE2::GlobalReplace(&text, number_re, "#");
  // Cut last, so that the length of a path or number does not shift the cut.
  return std::string(tool) + ":" + signature + ":" + std::string(text::truncate_chars(text, 80));
}

}  // namespace rez::loopguard
