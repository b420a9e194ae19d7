#pragma once
// The list of a project's components: the design file's references, the
// lock's copies and the project's own stories, merged into one answer.
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "base/json/value.hpp"
#include "ui/project_components/components.hpp"
#include "ui/project_components/stories.hpp"

namespace rez::project_components {

// The hash of a library folder: content_hash over its walked files
// (folder-relative paths, their bytes); none when it is not a folder.
std::optional<std::string> library_folder_hash(const std::filesystem::path& folder);
// The copy status of a lock entry; claims the discovered stories files
// inside the copy's folder.
json::Object lock_status(const std::filesystem::path& root, const std::optional<std::filesystem::path>& library,
                         const json::Object* library_component, const LockEntry& entry, std::set<std::string>& claimed,
                         const std::vector<ProjectStoryFile>& stories);
// The list object without storiesInSubmodules and hasSubmodules; never
// fails. `listing` is the library's listing (none when it is off or could
// not be read).
json::Object list_components(const std::filesystem::path& root, const std::optional<std::filesystem::path>& library,
                             const json::Value* listing, bool look_in_submodules);
// The folders the project's targets name for components (each target's
// own list, else its folder); none when the targets cannot be read, name
// no folder, or one of them is "." (the whole repository).
std::optional<std::vector<std::string>> component_folders(const std::filesystem::path& root);
// Keeps the project rows under the folders, recounts `project` and adds
// `readsFolders`.
void limit_to_target_folders(json::Object& list, const std::vector<std::string>& folders);

}  // namespace rez::project_components
