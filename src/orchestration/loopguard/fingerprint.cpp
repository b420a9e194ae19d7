/*
 * Turns a failed tool turn into one comparable string. The command is reduced to views of its
 * leading words, and the failure goes through a lower-cased copy whose paths and numbers become
 * placeholders before the cut. The pieces are then joined with colons. The views point into the
 * caller's command and into the local copy, so they are good only while those live; the returned
 * string owns its text.
 */
#include "orchestration/loopguard/fingerprint.hpp"

#include <re2/re2.h>


#include "base/text/text.hpp"

namespace rez::loopguard {
namespace {

// The command's first two words, split at every Unicode white space.
struct FirstWords {
  std::string_view word[2];
  std::size_t count = 0;
};

FirstWords words_fingerprint(std::string_view s) {
  FirstWords out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size() && out.count < 2) {
    const std::size_t at = i;
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; a byte that can't lead one counts as 1.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    const std::string_view ch = s.substr(i, len);
    // The slice's own size, since a sequence cut off by the end of the text is shorter than its
    // lead byte says.
    i += ch.size();
    const char32_t cp = c < 0x80 ? c : text::valid_utf8(ch) ? [&] {
      char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (std::size_t k = 1; k < ch.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(ch[k]) & 0x3F);
      return v;
    }() : char32_t{0xFFFD};
    if (text::is_whitespace(cp)) {
      if (start != std::string_view::npos) out.word[out.count++] = s.substr(start, at - start);
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // A word that runs to the end has no white space behind it to close it.
  if (start != std::string_view::npos && out.count < 2) out.word[out.count++] = s.substr(start);
  return out;
}

}  // namespace

std::string turn_fingerprint(std::string_view tool, std::string_view command, std::string_view failure) {
  static const RE2 path_re(R"((?:[A-Za-z0-9_.\-]+/)+[A-Za-z0-9_.\-]+)");
  static const RE2 number_re(R"(0x[0-9a-fA-F]+|\d+)");
  const FirstWords w = words_fingerprint(command);
  std::string text = text::ascii_lower(failure);
  // A path has a '/', a number a digit: a text without them is left as it is
  // without asking the patterns.
  if (text.find('/') != std::string::npos) RE2::GlobalReplace(&text, path_re, "<p>");
  // Runs after the paths, so digits inside a path go with it. Hex is tried first: "0x1f" gives
  // "#", not "#x#f".
  if (text.find_first_of("0123456789") != std::string::npos) RE2::GlobalReplace(&text, number_re, "#");
  // Cut after the blanking, so a longer path doesn't shift what is kept.
  const std::string_view cut = text::truncate_chars(text, 80);
  std::string out;
  out.reserve(tool.size() + command.size() + cut.size() + 3);
  out.append(tool).push_back(':');
  if (w.count > 0) {
    out.append(w.word[0]);
    // A flag or an argument is no subcommand: "make -j4" gives "make". The first word isn't
    // tested, so "FOO=1 make" stays whole.
    if (w.count > 1 && !w.word[1].starts_with('-') && w.word[1].find_first_of("/.=") == std::string_view::npos)
      out.append(" ").append(w.word[1]);
  }
  out.push_back(':');
  out.append(cut);
  return out;
}

}  // namespace rez::loopguard
