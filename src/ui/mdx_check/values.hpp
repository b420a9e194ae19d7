#pragma once
// What the walk's rules read of the prop-value side of the check: the
// schema check, how values and addresses are shown in messages, and how an
// address is classified. Defined with the prop checks (rez_mdx_props).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::mdx_check {

// Why a value does not satisfy a schema.
struct SchemaFailure {
  std::string path;
  std::string message;
  std::optional<std::string> fix;
  bool address = false;  // set by the address check only
};
std::optional<SchemaFailure> check_schema(const json::Value& schema, const json::Value& value, std::string_view path);

// White space runs squashed to one space, trimmed, cut at `limit`
// characters with "…".
std::string squash_text(std::string_view text, std::size_t limit);
// A text as it stands, any other value as compact JSON; squashed to 40.
std::string show_value(const json::Value& value);

enum class AddressKind : std::uint8_t { SecureWeb, Mail, Relative, Other, PlainWeb };
AddressKind address_kind(std::string_view address);
// "write the address with https:" for a plain web address, "remove the
// leading /; a path starts in the project's folder" for one that starts
// with "/", else none.
std::optional<std::string> address_fix(std::string_view address);

}  // namespace rez::mdx_check

// Of the design file's helpers (rez_mdx_design_checks): an element's
// attributes as a JSON object (bare: true; quoted: the text; braced: the
// literal's JSON, left out when it is none; spreads left out), and one
// attribute read as a text (a quoted literal, or a braced literal that is a
// text).
namespace rez::mdx_check {
struct MdxNode;
}
namespace rez::design_file {
json::Object props_json(const mdx_check::MdxNode& element);
std::optional<std::string> string_attr(const mdx_check::MdxNode& element, std::string_view name);
}  // namespace rez::design_file
