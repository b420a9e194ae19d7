#pragma once
// Project types: the two built-in ones, type-name normalisation, the
// retired hardware types and the check every type passes before the
// workspace document is written.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "project/config/workspace.hpp"

namespace rez::config {

ProjectType coding_type();
ProjectType general_type();

// The part before the first "/", trimmed and lower-cased; "coding" when empty.
std::string project_type_head(std::string_view name);
// The head, with the retired hardware types opening as coding.
std::string canonical_project_type(std::string_view name);
bool is_hardware_project_type(std::string_view id);
std::string hardware_type_as_coding(std::string_view id);

// The first problem of the type, in a fixed order, or success.
Status validate_project_type(const ProjectType& t);
// The widget list check (ids, components, columns, strict props) with its
// context text ("view 'coding/tasks'", "rails of 'coding'").
Status validate_widgets(const std::vector<Widget>& widgets, std::string_view context);

// The family of the first type with that id.
std::optional<std::string> project_type_family(const Workspace& w, std::string_view id);
// The family of a project's type: its projectType, else the type its domain
// normalises to, looked up in a freshly read workspace document; none when
// that cannot be read or names no such type.
std::optional<std::string> project_type_for(const std::filesystem::path& root, const json::Value& project);

}  // namespace rez::config
