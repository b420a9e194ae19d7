#pragma once
// The upgrade ladder of the workspace document: each numbered rung raises
// an older document one version, the way that release changed its
// defaults; and the conversion of a type from the four early sections to
// the six.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/config/workspace.hpp"

namespace rez::config {

// Raises the document to the current version; true when anything changed
// (the caller writes it back).
bool migrate_workspace(Workspace& w);
// What an engine above brings forward of its own stored data before the
// rungs run (true when it changed something); the control plane sets it.
void set_workspace_repair(bool (*repair)(Workspace& w));
void convert_to_six_sections(std::vector<SectionSpec>& sections, std::vector<View>& views, bool add_agents);
bool only_early_sections(const std::vector<std::string>& ids);
std::optional<std::string> six_section_of(std::string_view section);
void move_view_to_planning(ProjectType& t, std::string_view view_id, std::string_view from_section,
                           std::optional<std::string> new_label);
std::vector<Widget> design_view_widgets();

// The name of the terminal program and profile that earlier releases
// shipped and rungs 25 and 26 retire.
inline constexpr std::string_view kRetiredTerminal = "rezterm";

}  // namespace rez::config
