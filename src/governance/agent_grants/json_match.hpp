#pragma once
// A request body's member against a rule's expected text: a member must
// have the value, or, when it is an array, hold it.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::json_match {

// The value's text: a bool "true" or "false"; a number as it is written (an
// integer as its digits, any other number in its shortest round-trip form,
// so 3.0 reads "3.0"); a text itself; none for null, an array or an object.
std::optional<std::string> scalar_text(const json::Value& v);

// No expected text: false. An array: one of its elements has the expected
// text (elements that are arrays, objects or null never do). Any other
// value: its text is the expected text. Texts compare exactly.
bool value_matches(const std::optional<std::string_view>& expected, const json::Value& v);

}  // namespace rez::json_match
