#pragma once
// The first record of a project, and the record that stands for a
// pseudo-project id ("__settings__", "__global__") where a route names one.
#include <optional>
#include <string>
#include <string_view>

#include "v2/project_records/records.hpp"

namespace rez::project {

// The type a new project gets: the given one, "coding" when none; the old
// hardware types "electronics" and "woodworking" (exactly) become "coding".
std::string creation_type(const std::optional<std::string>& type);

// The first record: meta id and title as given, projectType and domain the
// creation type, difficulty "beginner", version 1; everything else absent or
// empty; ai with no skills and the MCP server "rez".
Project new_record(std::string id, std::string title, const std::optional<std::string>& type);

// The record that stands for a pseudo-project id where a route names one
// instead of a real project: new_record with that id, the name "Settings"
// for "__settings__" and "Global" for any other id, type "coding".
Project asset_owner_label(std::string_view id);

}  // namespace rez::project
