#pragma once
// What the mockup checks read of the design file's helpers
// (rez_mdx_design_checks): an element's attributes as a JSON object, and
// one attribute as a text.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::mdx_check {
struct MdxNode;
}

namespace rez::design_file {

// In first-appearance order: a bare attribute is true, a quoted one its
// text, a braced one its literal's JSON (left out when it is no literal or
// a reference); spreads are left out; a repeated name keeps its first place
// and takes the later value.
json::Object props_json(const mdx_check::MdxNode& element);
// A quoted literal, or a braced literal that reads as a text.
std::optional<std::string> string_attr(const mdx_check::MdxNode& element, std::string_view name);

}  // namespace rez::design_file
