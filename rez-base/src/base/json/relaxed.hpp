#pragma once
// Reading the JSON files people write by hand (package manifests, .jsonc
// configuration): comments and trailing commas allowed, object keys in the
// order of the text, oversized or deeply nested input refused.
#include <optional>
#include <string_view>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"

namespace rez::json {

// True when "[" and "{", counted over the raw bytes (quotes and comments not
// considered, "]" and "}" never taking the count below zero), exceed 100.
bool nesting_too_deep(std::string_view text);

// None for a text over 2,000,000 bytes, nested too deep, or not JSON once
// one leading U+FEFF, "//" and "/* */" comments and commas before a closing
// bracket are dropped.
std::optional<Value> parse_relaxed(std::string_view text);

// The same reading with its failure: the parser's message and position on
// the text with comments and trailing commas dropped (lines are kept, so the
// line is the file's), or "over 2000000 bytes" / "nested deeper than 100
// levels" at line 0.
Result<Value, ParseError> parse_relaxed_or_error(std::string_view text);

}  // namespace rez::json
