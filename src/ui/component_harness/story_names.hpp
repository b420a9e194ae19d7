#pragma once
// The names and ids of stories: the start-case display name made from an
// export name (PrimaryButton: Primary Button), and the id made from a title
// and a name (ui/Button, Primary Button: ui-button--primary-button). Every
// producer of story ids derives them here.
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::component_harness {

class Pattern;

// The text in its id form: lower case, the id punctuation made `-`, runs of
// `-` collapsed, none at the ends. May be empty.
std::string sanitize_id_part(std::string_view text);
inline std::string story_id_part(std::string_view text) { return sanitize_id_part(text); }

// The six patterns of start casing, compiled once for the process.
const std::vector<Pattern>& start_case_patterns();

// The display name a story gets from its export name. May be empty.
std::string start_case(std::string_view export_name);
inline std::string story_name_from_export(std::string_view export_name) { return start_case(export_name); }
inline std::string story_name(std::string_view export_name) { return start_case(export_name); }

// `<title>--<name>`, both sanitised; the message when either is left empty.
// The lenient form gives the id also when one side is left empty.
Result<std::string> story_id(std::string_view title, std::string_view name);
std::string story_id_lenient(std::string_view title, std::string_view name);

}  // namespace rez::component_harness
