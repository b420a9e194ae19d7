/*
 * Gives the path of a config file in its current folder, first bringing over a file of the same
 * name left in an older one. The checks go from comparing names to looking at the disk, and the
 * move comes last. Each outcome returns the current path, even a failed move, so callers must cope
 * with no file being there. No result is remembered, so the next call tries again.
 */
#include "files/config_path/config_path.hpp"

#include <system_error>

#include "base/paths/paths.hpp"
#include "service/logs/logs.hpp"

namespace rez::config {

namespace fs = std::filesystem;

fs::path json_file_path_in(std::string_view name, const fs::path& folder, const fs::path& older_folder) {
  const fs::path path = folder / name;
  const fs::path older = older_folder / name;
  if (older == path) return path;  // one folder by name: nothing to bring, no look at the disk
  std::error_code ec;
  // Catches one folder reached by two names, such as through a symbolic link; without it the same
  // file would count as both old and new.
  if (fs::equivalent(folder, older_folder, ec)) return path;
  ec.clear();
  // symlink_status does not follow links, so a dangling link still counts as a file to bring. An
  // error while looking counts as nothing there.
  const bool old_there = fs::symlink_status(older, ec).type() != fs::file_type::not_found && !ec;
  if (!old_there) return path;
  ec.clear();
  const bool new_there = fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
  if (new_there) {
    logs::info_with_details("config", older.string() + " is left where it is: " + path.string() +
                                          " exists and is the one in use");
    return path;
  }
  if (auto made = paths::create_dirs(folder, true); !made) {
    logs::warn("config", "could not bring " + older.string() + " to " + path.string() + ": " + made.error().message +
                             "; it is not used until it is there");
    return path;
  }
  const auto moved = paths::move_path(older, path);
  if (moved.kind == paths::MoveOutcome::Kind::Moved)
    logs::info_with_details("config", "moved " + older.string() + " to " + path.string() +
                                          ": this version keeps it beside the vault");
  else
    logs::warn("config", "could not bring " + older.string() + " to " + path.string() + ": " + moved.message +
                             "; it is not used until it is there");
  return path;
}

fs::path json_file_path(std::string_view name) {
  return json_file_path_in(name, paths::rez_config_dir(), paths::config_home() / "rez-zevireru");
}

}  // namespace rez::config
