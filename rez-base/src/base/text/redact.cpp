/*
 * Splits the text at single spaces, replaces the path in a qualifying word and joins the pieces
 * again with the same spaces.
 */
#include "base/text/redact.hpp"

namespace rez::text {

std::string redact_paths(std::string_view s) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t sp = s.find(' ', start);
    std::string piece(s.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    std::string_view core = piece;
    auto edge = [](char c) { return c == '(' || c == ')' || c == ',' || c == ':' || c == ';'; };
    while (!core.empty() && edge(core.front())) core.remove_prefix(1);
    while (!core.empty() && edge(core.back())) core.remove_suffix(1);
    // A second slash is required, so "/tmp" and a lone "/" stay as they are.
    if (core.size() >= 2 && core.front() == '/' && core.find('/', 1) != std::string_view::npos) {
      const std::string c(core);
      std::string replaced;
      for (std::size_t at = 0;;) {
        const std::size_t hit = piece.find(c, at);
        if (hit == std::string::npos) {
          replaced += piece.substr(at);
          break;
        }
        // Only the core is swapped, so the stripped punctuation survives: "(/var/lib/x)," becomes
        // "(<path>),".
        replaced += piece.substr(at, hit - at) + "<path>";
        at = hit + c.size();
      }
      piece = std::move(replaced);
    }
    out += piece;
    if (sp == std::string_view::npos) break;
    // One space goes back for each one found; a doubled space merely yields an empty piece.
    out.push_back(' ');
    start = sp + 1;
  }
  return out;
}

}  // namespace rez::text
