#pragma once
// The calls the lifecycle operations (create, delete, assets) make into the
// project store, the changelog and the project tree, in one place.
#include <filesystem>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "project/project/records.hpp"

namespace rez::project::lifecycle {

// Whether the project lives in its own folder store (<root>/<id>/rez.json
// under an id the store accepts); the store's opening failure is the error.
Result<bool> folder_store(const std::filesystem::path& root, std::string_view id);
// One changelog entry of the project.
Status journal(const std::filesystem::path& root, std::string_view id, std::string_view tool, json::Value args);
// The project (project::get), or "no such project: <id>" when there is none.
Result<Project> load(const std::filesystem::path& root, std::string_view id);
// Links the project under the parent (the tree's checks and journal entry).
Status set_parent(const std::filesystem::path& root, std::string_view id, std::string_view parent);
// Marks the project an application ("enabled": true), journalled.
Status mark_application(const std::filesystem::path& root, std::string_view id);
// Every project whose parent was the deleted one takes the deleted
// project's own parent.
Status reparent_children(const std::filesystem::path& root, const Meta& deleted);

}  // namespace rez::project::lifecycle
