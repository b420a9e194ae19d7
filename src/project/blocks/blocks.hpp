#pragma once
// The check every guide block passes before it is stored: its type is one of
// the known kinds and its properties carry what that kind needs. A refusal is
// one sentence that tells the writer what to fix; nothing is corrected
// silently.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::blocks {

// The known block types, in the order messages and the catalogue list them.
std::span<const std::string_view> known_types();
// The values a check block's `verify` takes, in order.
std::span<const std::string_view> verify_modes();

// The presence check of one property a type requires: success when the
// properties hold a member of exactly that name (letter case counts; any
// value, null included), else "block type '<type>' requires prop '<prop>'".
Status require_prop(std::string_view type, const json::Object& props, std::string_view prop);

// Success, or the first sentence that refuses the block. A property counts as
// present whatever its value (null included).
Status validate(std::string_view type, const json::Object& props);
// The same check, under the name the block operations call it by.
inline Status validate_props(std::string_view type, const json::Object& props) { return validate(type, props); }

// The properties a type always requires, found by probing `validate` with an
// object that grows by each property it asks for.
std::vector<std::string> required_props(std::string_view type);

}  // namespace rez::blocks
