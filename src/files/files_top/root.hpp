#pragma once
// The Files panel's two folders and their settings in files.json (the
// "rez-zevireru" configuration folder): the top folder ("top": the highest
// folder "Show parent folders" draws, else the projects folder) and the
// Files root ("root": else the automatic choice: a well-known code folder
// holding a repository, else the common parent of the projects'
// repositories under the home folder, else the home folder; kept 5 s).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::files_top {

// files.json as an object; a missing or unreadable file, or one that is not
// a JSON object, reads as empty.
json::Object load_settings();
// The value of `key` when it is a text that is not blank, trimmed.
std::optional<std::string> read_setting(std::string_view key);
// Sets `key` to the checked folder, or removes it for a path that is absent
// or blank (the file goes with its last key); empties the automatic cache.
Status save_setting(std::string_view key, const std::optional<std::string>& path);

// The canonical folder, or why it cannot be used: "name a folder, or go back
// to the projects folder", "that is not a path", "'<T>' is not a full path;
// ...", "'<T>' is not a folder that exists", "'<T>' is not a folder", a
// hidden settings folder's reason, "a .git folder cannot be the top folder".
Result<std::string> validate_folder(std::string_view folder);

struct TopFolder {
  std::string path;
  std::optional<std::string> problem;
  std::string source;  // "setting" or "default"
};
Result<TopFolder> resolve_top(const std::filesystem::path& projects_root);

struct FilesRoot {
  std::string path;
  std::string source;  // "setting" or "default"
  std::optional<std::string> problem;
  std::string rule = "home";  // "saved", "code-folder", "projects-parent" or "home"
};
Result<FilesRoot> resolve_root(const std::filesystem::path& projects_root);

// The state documents of GET and PUT /api/fs/top and /api/fs/root.
Result<json::Value> top_state(const std::filesystem::path& projects_root);
Result<json::Value> root_state(const std::filesystem::path& projects_root);

// The longest run of leading components both paths share.
std::filesystem::path common_ancestor(const std::filesystem::path& a, const std::filesystem::path& b);
// The canonical text of an existing path, or the system's error.
Result<std::string> canonical_display(const std::filesystem::path& p);

}  // namespace rez::files_top
