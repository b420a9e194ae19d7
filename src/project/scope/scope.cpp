/*
 * Turns a list of paths into clean repository-relative ones, or fails with a sentence that says
 * what is wrong. normalise checks the size of the list, then passes each entry through one and
 * stops at the first failure, so a caller gets the full list or an error.
 */
#include "project/scope/scope.hpp"

#include <algorithm>

#include "base/text/text.hpp"

namespace rez::scope {

namespace {

bool has_drive(std::string_view t) {
  return t.size() >= 2 && t[1] == ':' && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'));
}

Result<std::string> one(std::string_view raw) {
  std::string p(text::trim(raw));
  std::replace(p.begin(), p.end(), '\\', '/');
  while (p.size() >= 2 && p[0] == '.' && p[1] == '/') p.erase(0, 2);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == ".")
    return fail("scope paths cannot be empty — leave `scope` empty to mean the whole repo");
  // Backslashes are '/' by now, so "\x" and "C:\x" are refused here too.
  if (p.front() == '/' || has_drive(p)) return fail("scope path '" + p + "' must be relative to the repo, not absolute");
  if (text::char_count(p) > 256) return fail("scope path '" + p + "' is longer than 256 characters");
  std::size_t start = 0;
  // For "a/b" the parts start at 0 and 2; start then becomes 4, past the size of 3, and the loop
  // ends.
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::string_view part = std::string_view(p).substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part == ".git")
      return fail("scope path '" + p + "' must stay inside the repo (no `..`, `.`, `.git` or empty segments)");
    start = end + 1;
  }
  return p;
}

}  // namespace

Result<std::vector<std::string>> normalise(const std::vector<std::string>& paths) {
  if (paths.size() > kMaxPaths)
    return fail("scope lists " + std::to_string(paths.size()) + " paths; at most " + std::to_string(kMaxPaths));
  std::vector<std::string> out;
  for (const auto& raw : paths) {
    auto p = one(raw);
    if (!p) return std::unexpected(p.error());
    // Compared after cleaning, so "./src/" and "src" count as one.
    if (std::find(out.begin(), out.end(), *p) == out.end()) out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace rez::scope
