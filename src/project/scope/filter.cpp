/*
 * Decides which paths belong to a scope given as include and exclude lists of path prefixes.
 * `make_scope` tidies both lists once, and the checks then rely on entries with forward slashes
 * and no slash at either end. An empty include list admits everything, and an exclusion wins over
 * an inclusion.
 */
#include "project/scope/filter.hpp"

#include <algorithm>

#include "base/text/text.hpp"

namespace rez::scope {

namespace {

std::string entry_filter(std::string_view raw) {
  std::string e(text::trim(raw));
  std::replace(e.begin(), e.end(), '\\', '/');
  // A view into `e`, which must not change until the result is copied out.
  std::string_view v = e;
  while (v.starts_with("./")) v.remove_prefix(2);
  while (v.starts_with("/")) v.remove_prefix(1);
  while (v.ends_with("/")) v.remove_suffix(1);
  return std::string(v);
}

// Matches whole path segments: "src" covers "src" and "src/a" but not "src2".
bool under_filter(std::string_view path, std::string_view prefix) {
  return path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

std::vector<std::string> compact_filter(const std::vector<std::string>& raw) {
  std::vector<std::string> all;
  for (const auto& r : raw)
    if (auto e = entry_filter(r); !e.empty()) all.push_back(std::move(e));
  // Sorting puts a folder before what lies under it, so checking against the kept entries is
  // enough: "src/a", "./src/" and "lib" become "lib" and "src".
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::vector<std::string> kept;
  for (auto& e : all)
    if (std::none_of(kept.begin(), kept.end(), [&](const std::string& k) { return under_filter(e, k); }))
      kept.push_back(std::move(e));
  return kept;
}

std::string_view trimmed_filter(std::string_view p) {
  while (p.starts_with("/")) p.remove_prefix(1);
  while (p.ends_with("/")) p.remove_suffix(1);
  return p;
}

}  // namespace

Scope make_scope(const std::vector<std::string>& include, const std::vector<std::string>& exclude) {
  Scope s{compact_filter(include), compact_filter(exclude)};
  if (!s.include.empty())
    std::erase_if(s.exclude, [&](const std::string& e) {
      // An exclusion outside every include has no effect, so it is dropped.
      return std::none_of(s.include.begin(), s.include.end(), [&](const std::string& i) { return under_filter(e, i); });
    });
  return s;
}

bool excludes(const Scope& s, std::string_view path) {
  const auto p = trimmed_filter(path);
  return std::any_of(s.exclude.begin(), s.exclude.end(), [&](const std::string& e) { return under_filter(p, e); });
}

bool allows(const Scope& s, std::string_view path) {
  const auto p = trimmed_filter(path);
  if (!s.include.empty() &&
      std::none_of(s.include.begin(), s.include.end(), [&](const std::string& i) { return under_filter(p, i); }))
    return false;
  return !excludes(s, p);
}

bool allows_native(const Scope& s, std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return allows(s, p);
}

}  // namespace rez::scope
