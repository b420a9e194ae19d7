#pragma once
// The first place in a JSON document where a key, a secret or a project
// reference appears, as one sentence; documents kept in shared places (a
// workspace's settings, a stack's install) are refused on a finding.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::stack_sets {

// "<path>: looks like <label>" for a text a secret pattern matches;
// "<path>: a key, a secret or a project reference has no place here (only
// environment names do)" for a secret-named key holding a non-blank text.
// `path` is where `value` sits (empty at the top).
std::optional<std::string> find_secret(const json::Value& value, std::string_view path = {});
// What a workspace's settings add to a finding.
inline constexpr std::string_view kNotInWorkspace =
    " (no key, project reference or URL with credentials is kept in a workspace).";

}  // namespace rez::stack_sets
