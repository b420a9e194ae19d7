#pragma once
// Whether a project's graph features are switched off, as the scans that
// write the feature tree ask before they touch it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rez::features {

// None when the graph is on for the project (or its settings cannot be
// read); otherwise the sentence that tells the person where it is off: the
// selected space the project belongs to decides first, then that space's
// type, the project's own `graphEnabled`, its project type's, and the
// built-in default is on.
std::optional<std::string> graph_off_reason(const std::filesystem::path& root, std::string_view project_id);
// Whether the graph is on for the project: true unless a layer switches it
// off (also when the settings cannot be read).
bool enabled_for(const std::filesystem::path& root, std::string_view project_id);

}  // namespace rez::features
