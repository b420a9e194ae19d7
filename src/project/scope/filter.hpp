#pragma once
// The folders a walk of a project folder may enter: the scope's include
// prefixes (none: the whole folder) minus its exclude prefixes, compacted
// so that no entry lies under another.
#include <string>
#include <string_view>
#include <vector>

namespace rez::scope {

struct Scope {
  std::vector<std::string> include, exclude;
};

// Entries trimmed, '\' read as '/', leading "./" and '/' at both ends
// dropped; empty entries, repeats and entries under a kept one dropped;
// excludes outside every include dropped.
Scope make_scope(const std::vector<std::string>& include, const std::vector<std::string>& exclude);
bool allows(const Scope& s, std::string_view path);
bool allows_native(const Scope& s, std::string_view path);
bool excludes(const Scope& s, std::string_view path);

}  // namespace rez::scope
