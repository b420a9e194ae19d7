/*
 * Reduces a JSON scalar to text and tests a value, or the direct elements of an array, against one
 * expected text.
 */
#include "governance/agent_grants/json_match.hpp"

#include <algorithm>

#include "base/json/write.hpp"

namespace rez::json_match {

std::optional<std::string> scalar_text(const json::Value& v) {
  if (const std::string* s = v.get_string()) return *s;
  if (const bool* b = v.get_bool()) return std::string(*b ? "true" : "false");
  if (v.is_number()) return json::write(v);
  return std::nullopt;
}

bool value_matches(const std::optional<std::string_view>& expected, const json::Value& v) {
  if (!expected) return false;
  const auto same = [&](const json::Value& e) {
    const auto t = scalar_text(e);
    // An element without a text fails here, so an array nested in the array is not searched.
    return t && *t == *expected;
  };
  if (v.is_array()) return std::any_of(v.as_array().begin(), v.as_array().end(), same);
  return same(v);
}

}  // namespace rez::json_match
