#pragma once
// The folder a project's work happens in, for actions that start programs
// or open terminals for a project.
#include <filesystem>
#include <optional>
#include <string>

namespace rez::terminal_control {

// The folder of the project `id` (trimmed), an existing folder, canonical:
// - "__global__": the workspace's floating terminal folder when it exists,
//   else the home folder; "__settings__": the home folder;
// - with `repository` (trimmed, not empty): that repository of the project,
//   else none;
// - else the project's working folder when it exists, else its repository
//   path, else its own folder under the projects root.
// None for no id, an unknown or unreadable project, or no such folder; it
// never fails.
std::optional<std::string> resolve_project_folder(const std::filesystem::path& projects_root,
                                                  const std::optional<std::string>& id,
                                                  const std::optional<std::string>& repository = std::nullopt);

}  // namespace rez::terminal_control
