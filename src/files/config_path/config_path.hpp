#pragma once
// Where a per-user JSON configuration file lives: the program's
// configuration folder. A copy still at the earlier per-user place is
// brought there once; nothing is read or created.
#include <filesystem>
#include <string_view>

namespace rez::config {

// The path of `name` in paths::rez_config_dir(). When the file is only at
// the earlier place (home/.config/rez-zevireru) it is moved first; when both
// exist the one in the configuration folder is used and the other named in
// the log. Never fails.
std::filesystem::path json_file_path(std::string_view name);

// The same with both folders given.
std::filesystem::path json_file_path_in(std::string_view name, const std::filesystem::path& folder,
                                        const std::filesystem::path& older_folder);

}  // namespace rez::config
