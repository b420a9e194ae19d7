/*
 * Checks a folder setting purely as text, without touching the disk, and keeps its separators as
 * typed.
 */
#include "repo/docs_folder/docs_folder.hpp"

#include "base/text/text.hpp"

namespace rez::docs_folder {

namespace {

bool has_drive(std::string_view t) {
  return t.size() >= 2 && t[1] == ':' && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'));
}

}  // namespace

Result<std::string> normalise(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.find('\0') != std::string_view::npos) return fail("docsFolder may not contain a NUL byte");
  if (t == ".") return std::string();
  if (!t.empty() && (t.front() == '/' || t.front() == '\\' || has_drive(t)))
    return fail("that path must be relative, not absolute");
  std::size_t start = 0;
  // The <= admits a last empty part, which is accepted: "a/" yields "a" from 0, then "" from 2,
  // and the loop ends with start at 3.
  while (start <= t.size()) {
    std::size_t end = t.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = t.size();
    const std::string_view part = t.substr(start, end - start);
    if (part == "..") return fail("that path may not contain '..'");
    if (part == ".git") return fail("docsFolder may not point inside '.git'");
    start = end + 1;
  }
  return std::string(t);
}

}  // namespace rez::docs_folder
