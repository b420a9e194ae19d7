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

// Built afresh for each operation: the projects and folders as they are now.
// A path that does not resolve is kept unchanged (root, home) or left out.
ProtectedPaths build(const std::filesystem::path& projects_root);

// Copy, move or remove.
std::optional<std::string> why_not_move(const ProtectedPaths& p, std::string_view path);
// Write (a file that does not exist yet is judged by its resolved folder).
std::optional<std::string> why_not_write(const ProtectedPaths& p, std::string_view path);

}  // namespace rez::protected_paths
