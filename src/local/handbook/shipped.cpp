/*
 * Finds a shipped file by binary search, which works only while shipped_files() stays sorted by
 * path, and returns a view without copying.
 */
#include "local/handbook/shipped.hpp"

#include <algorithm>

namespace rez::handbook {

std::optional<std::string_view> shipped_file(std::string_view path) {
  const auto files = shipped_files();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const ShippedFile& f, std::string_view p) { return f.path < p; });
  // lower_bound may stop at the next greater path, so equality is still checked.
  if (it == files.end() || it->path != path) return std::nullopt;
  return it->bytes;
}

}  // namespace rez::handbook
