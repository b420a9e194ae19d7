#pragma once
// Built-in views, the icon tables, where an inserted view goes, and the
// widget catalogue every widget's component is checked against.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "project/config/workspace.hpp"

namespace rez::config {

void apply_builtin_icons(Workspace& w);
View overview_view(bool with_section);
// Inserts the Overview view (no section) at the front when there is none;
// gives whether one was already there.
bool ensure_overview_view(std::vector<View>& views);
void ensure_reference_view(Workspace& w);
void ensure_skills_and_mcp_views(Workspace& w);
std::vector<View> six_section_views();

// A copy of a view of the frozen pre-six-section coding preset.
std::optional<View> legacy_coding_view(std::string_view id);
const layout::FrozenPreset& legacy_coding_preset();

std::size_t tech_view_position(const ProjectType& t, std::string_view view_id);
std::size_t planning_view_position(const ProjectType& t, std::string_view view_id,
                                   const std::vector<std::string_view>& order);

// Same length, and position by position the same component and props.
bool same_widgets(const std::vector<Widget>& a, const std::vector<Widget>& b);

// The widget catalogue (the layout module's component table): a name is
// known when a component has exactly that name; the atomic components
// check their props against their schema.
bool is_known_component(std::string_view name);
bool is_retired_component(std::string_view name);
bool is_strict_component(std::string_view name);
// The props schema of a component (an object schema), else none.
std::optional<json::Value> component_props_schema(std::string_view name);
// The same without a copy: the process-wide parsed schema, or null.
const json::Value* component_props_schema_ref(std::string_view name);
std::vector<std::string> component_names();

}  // namespace rez::config
