#pragma once
// The design file's side of the check: the attribute readers the design
// summary and the mockup checks share, the collection of design elements,
// what a mockup may hold, and the rules check_design (passes.hpp) applies
// to design documents.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "ui/mdx_check/checker.hpp"
#include "ui/mdx_check/node.hpp"

namespace rez::mdx_check {
struct Literal;
}

namespace rez::design_file {

// The one design file of a project, relative to its code folder.
inline constexpr std::string_view kDesignPath = "docs/design/design.mdx";

// The first named attribute of that name that gives a text, in source
// order: a quoted literal as it stands, or a braced expression that reads
// as a literal string (depth limit 16). A bare attribute, an expression that
// is no string and a spread are passed over.
std::optional<std::string> string_attr(const mdx_check::MdxNode& element, std::string_view name);
// The element's attributes as a JSON object, in source order: a bare
// attribute is true, a quoted literal its text, a braced expression the
// JSON of its literal (left out when it is no literal or holds a
// reference); spreads are left out; a repeated name keeps its first place
// and takes the later value.
json::Object props_json(const mdx_check::MdxNode& element);
// A literal as plain JSON; nothing when a reference is anywhere inside.
std::optional<json::Value> literal_json(const mdx_check::Literal& literal);

// Appends, depth first in document order, every JSX element below `node`
// (itself included) whose name is one of `names`; nothing inside a `Mockup`
// is looked at, though the `Mockup` itself may be appended.
void collect_named(const mdx_check::MdxNode& node, std::span<const std::string_view> names,
                   std::vector<const mdx_check::MdxNode*>& out);

// A document's path as the design rules compare it: backslashes become
// slashes and one leading "./" goes; none for no path, an empty one, "-",
// "/", an absolute or drive path, or one with a ".." piece.
std::optional<std::string> normalized_path(std::optional<std::string_view> path);

}  // namespace rez::design_file

namespace rez::mdx_check {

// What one child of a `Mockup` may not hold, as "design-mockup" problems:
// an attribute whose literal holds a reference (and then the element's
// children, the same way), an expression that is not empty, and any node
// but text, paragraphs, ESM and elements.
void check_mockup_content(ProblemList& list, const MdxNode& node);

}  // namespace rez::mdx_check
