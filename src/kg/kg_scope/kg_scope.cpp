/*
 * Brings folder lists into one normal form and tests paths against them. make() normalises each
 * entry, then normalize_list drops the empty ones and those another entry covers; allows() and
 * excludes() compare a path with the result through at_or_below. Both tidy the path but take the
 * scope's folders as they stand, so a scope must hold normalised folders, as make() gives.
 */
#include "kg/kg_scope/kg_scope.hpp"

#include <algorithm>

#include "base/text/text.hpp"

namespace rez::kg_scope {

namespace {

std::string_view scope_strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string normalize_entry(std::string_view entry) {
  std::string s(text::trim(entry));
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string_view v(s);
  while (v.starts_with("./")) v.remove_prefix(2);
  return std::string(scope_strip_slashes(v));
}

std::vector<std::string> normalize_list(const std::vector<std::string>& entries) {
  std::vector<std::string> sorted;
  for (const auto& e : entries) {
    if (!e.empty()) sorted.push_back(e);
  }
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<std::string> kept;
  // A folder is a prefix of what lies below it and so sorts first, which makes one pass enough.
  // Every kept entry is compared, not just the last: src, src-old, src/lib is byte order, and
  // src/lib lies below src although src-old was kept last.
  for (const auto& e : sorted) {
    bool inside = false;
    for (const auto& k : kept) inside = inside || at_or_below(e, k);
    if (!inside) kept.push_back(e);
  }
  return kept;
}

GraphScope make(const std::vector<std::string>& include, const std::vector<std::string>& exclude) {
  auto norm = [](const std::vector<std::string>& in) {
    std::vector<std::string> out;
    out.reserve(in.size());
    for (const auto& e : in) out.push_back(normalize_entry(e));
    return normalize_list(out);
  };
  return GraphScope{norm(include), norm(exclude)};
}

bool at_or_below(std::string_view path, std::string_view folder) {
  if (path == folder) return true;
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool allows(const GraphScope& scope, std::string_view path) {
  // Every path is allowed by an empty scope, and one without a backslash
  // is read where it lies (the walk asks this for every file).
  if (scope.include.empty() && scope.exclude.empty()) return true;
  std::string p;
  if (path.find('\\') != std::string_view::npos) {
    p.assign(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    // The view now points into p, which is declared outside this block so that the text lasts
    // until the comparisons are done.
    path = p;
  }
  std::string_view v = scope_strip_slashes(path);
  if (!scope.include.empty()) {
    bool inside = false;
    for (const auto& f : scope.include) inside = inside || at_or_below(v, f);
    if (!inside) return false;
  }
  for (const auto& f : scope.exclude) {
    if (at_or_below(v, f)) return false;
  }
  return true;
}

bool excludes(const GraphScope& scope, std::string_view path) {
  std::string_view v = scope_strip_slashes(path);
  for (const auto& f : scope.exclude) {
    if (at_or_below(v, f)) return true;
  }
  return false;
}

}  // namespace rez::kg_scope
