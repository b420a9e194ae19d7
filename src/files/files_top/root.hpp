#pragma once
// The Files view's root folder: the one saved in files.json ("root") when it
// can still be used, else the automatic choice (a well-known code folder of
// the home folder, else the projects folder, else the home folder), that
// choice kept for 5 s.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::files_top {

// The value of `key` in files.json when it is a text that is not blank,
// trimmed.
std::optional<std::string> read_setting(std::string_view key);
// The canonical folder, or why it cannot be used.
Result<std::string> validate_folder(std::string_view folder);

struct FilesRoot {
  std::string path;
  std::string source;  // "setting" or "default"
  std::optional<std::string> problem;
};
Result<FilesRoot> resolve_root(const std::filesystem::path& projects_root);

}  // namespace rez::files_top
