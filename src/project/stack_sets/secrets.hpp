#pragma once
// The first place in a JSON document where a key, a secret or a project
// reference appears, as one sentence; documents kept in shared places (a
// workspace's settings, a stack's install) are refused on a finding.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::stack_sets {

// The labels of the ten secret detectors, in the order a text is tried
// against them (built once, on first use).
std::vector<std::string_view> secret_detectors();
// The label of the first detector that matches anywhere in the text.
std::optional<std::string_view> secret_label(std::string_view text);

// "<path>: looks like <label>" for a text a secret pattern matches;
// "<path>: a key, a secret or a project reference has no place here (only
// environment names do)" for a secret-named key holding a non-blank text.
// `path` is where `value` sits (empty at the top).
std::optional<std::string> find_secret(const json::Value& value, std::string_view path = {});
// What a workspace's settings add to a finding.
inline constexpr std::string_view kNotInWorkspace =
    " (no key, project reference or URL with credentials is kept in a workspace).";

}  // namespace rez::stack_sets
