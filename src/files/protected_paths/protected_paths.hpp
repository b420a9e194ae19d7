#pragma once
// The places a file operation (copy, move, remove, write) of the person or
// an agent may not touch: the projects folder and the folders above it, the
// home folder, the folders of keys and sign-ins, the system's own entries
// under the projects folder, and each project's folder and the files that
// hold its document, tasks and records. For a path, the sentence that says
// why, or nothing when the operation may go ahead; the caller refuses with
// 403 and the sentence.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rez::protected_paths {

struct ProtectedProject {
  std::string title;
  // The project folder, its repository and its working folder, each when it
  // resolves, in canonical form.
  std::vector<std::filesystem::path> paths;
  // The canonical project folder when it exists.
  std::optional<std::filesystem::path> folder;
};

struct ProtectedPaths {
  std::filesystem::path root;
  std::filesystem::path home;
  std::vector<std::filesystem::path> own_entries;
  std::vector<std::filesystem::path> credential_folders;
  std::vector<ProtectedProject> projects;
};

// Built afresh for each operation: the projects (as the project model's
// readers list them, v2/project_reads; none when they cannot be listed) and
// folders as they are now. A path that does not resolve is kept unchanged
// (root, home) or left out.
ProtectedPaths build(const std::filesystem::path& projects_root);

// Copy, move or remove.
std::optional<std::string> why_not_move(const ProtectedPaths& p, std::string_view path);
// Write (a file that does not exist yet is judged by its resolved folder).
std::optional<std::string> why_not_write(const ProtectedPaths& p, std::string_view path);

// ---- the folders of keys, sign-ins and the service's own settings ---------

// The home folder's key folders by name: .ssh, .gnupg, .aws, .kube, .docker,
// .password-store.
std::span<const std::string_view> key_folder_names();
// The sign-in folders by name below a configuration folder (.config): gh,
// rclone, gcloud, op, helm, hub.
std::span<const std::string_view> config_sign_in_names();
// The sign-in folders by name below Windows' Roaming folder (APPDATA): GitHub
// CLI, gcloud, rclone.
std::span<const std::string_view> roaming_sign_in_names();
// The service's own folders: the configuration folders, then the data folder.
std::vector<std::filesystem::path> own_folders();
// The never-shown folders as absolute paths: the key folders of the home
// folder, the sign-in folders of ~/.config, of the configuration folder and
// of APPDATA when it is set, then the own folders, each made canonical when
// it resolves.
std::vector<std::filesystem::path> hidden_folders();

// Why a path may not be shown (a key or sign-in folder, a credential file,
// one of the service's own folders), or nothing; judged on the path as
// given.
std::optional<std::string> hidden_settings_path(const std::filesystem::path& path);
// Its two checks of names alone, for a walk that meets one entry at a time:
// a key or sign-in folder by its name (and the name of the folder it is
// in), and a file that holds a key or credential by its name.
std::optional<std::string> hidden_entry_name(std::string_view previous, std::string_view name);
std::optional<std::string> hidden_credential_name(std::string_view name);

}  // namespace rez::protected_paths
