#pragma once
// JSON written to stand inside a script's source.
#include <string>

#include "base/json/value.hpp"

namespace rez::json {

// The compact form with U+2028 and U+2029 (which end a string literal in a
// script) written as \u2028 and \u2029; it reads back as the same value.
std::string script_safe(const Value& v);

}  // namespace rez::json
