#pragma once
// Bringing a tab of the Project panel forward: the rule for the ids of the
// panel's views, which the route applies to the trimmed `view` first.
#include <string_view>

namespace rez::ui_view {

// Non-empty, at most 48 bytes, a lower-case ASCII letter or digit first,
// then only lower-case ASCII letters, digits, "_" and "-".
bool valid_view_id(std::string_view id);

// The refusal of an id that breaks the rule (status 400).
inline constexpr std::string_view kBadView = "view is the id of a tab of the Project panel, like skills or mcp";

}  // namespace rez::ui_view
