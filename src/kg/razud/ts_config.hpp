#pragma once
// The path aliases of a JavaScript or TypeScript project for import
// resolution: compilerOptions.baseUrl and .paths of a tsconfig.json or
// jsconfig.json (comments and trailing commas allowed), following relative
// `extends` up to eight files deep. Paths are repository-relative with "/".
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::razud {

struct TsPathConfig {
  std::optional<std::string> base_url;
  std::optional<json::Object> paths;
  std::optional<std::string> paths_base;  // present exactly when paths is
};

// Components split on "/" and "\"; "." dropped, ".." removes the last kept
// one; none for a root, a drive or a climb above the repository.
std::optional<std::string> normalize_repo_path(std::string_view path);
// The relative path taken from the folder (unchanged for an empty folder),
// normalised.
std::optional<std::string> join_normalized(std::string_view folder, std::string_view relative);

// The file's text without comments and without commas before "}" or "]".
std::string strip_json_comments(std::string_view text);

// None when the file cannot be read or does not parse after the clean-up.
std::optional<TsPathConfig> read_ts_config(const std::filesystem::path& repo, std::string_view rel_path,
                                           std::size_t depth = 0);

}  // namespace rez::razud
