/*
 * Works out a file's source language from the text of its path, without opening the file, and
 * turns titles into slugs while keeping blank ones empty.
 */
#include "app_scan/links_scan/links_scan.hpp"

#include "memory/memory/store.hpp"
#include "base/text/text.hpp"

namespace rez::links_scan {

std::optional<tree::Language> language_of_path(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // The tests rule out ".env", whose dot comes first, and "notes." or "..", whose last dot ends
  // the name.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!text::valid_utf8(ext)) return std::nullopt;
  return tree::language_for_extension(ext);
}

std::string slug_or_empty(std::string_view title) {
  if (text::trim(title).empty()) return {};
  return memory::slugify(title);
}

}  // namespace rez::links_scan
