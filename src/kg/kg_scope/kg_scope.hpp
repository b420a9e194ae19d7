#pragma once
// Which folders of a repository belong to one project's knowledge graph: an
// include list (empty: the whole repository) and an exclude list of
// normalised relative folders, and the tests of a path against them.
#include <string>
#include <string_view>
#include <vector>

namespace rez::kg_scope {

struct GraphScope {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  bool operator==(const GraphScope&) const = default;
};

// Trimmed, backslashes made slashes, leading "./" and surrounding "/"
// removed (possibly empty).
std::string normalize_entry(std::string_view entry);
// Normalised entries, empty ones dropped, sorted in byte order without
// duplicates, and only the outermost of nested folders kept.
std::vector<std::string> normalize_list(const std::vector<std::string>& entries);
// A scope whose two lists are normalised.
GraphScope make(const std::vector<std::string>& include, const std::vector<std::string>& exclude);

// Whether path equals folder or lies below it ("src-old" is not below "src").
bool at_or_below(std::string_view path, std::string_view folder);
// A file path (slashes or backslashes, surrounding slashes ignored) inside an
// include folder when there are any, and outside every exclude folder.
bool allows(const GraphScope& scope, std::string_view path);
// A folder path (forward slashes) at or below an exclude folder.
bool excludes(const GraphScope& scope, std::string_view path);

}  // namespace rez::kg_scope
