#pragma once
// JSON text to a Value. Integers without fraction or exponent read as Uint
// (non-negative) or Int (negative); anything with '.', 'e' or 'E' (and -0,
// and integers beyond the 64-bit ranges) as Float. A key given twice keeps
// its first place and its last value. Nesting deeper than 127 levels fails
// with "recursion limit exceeded".
#include <cstddef>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::json {

struct ParseError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // "<message> at line L column C"
  std::string text() const;
  bool operator==(const ParseError&) const = default;
};

// The whole text: whitespace may surround the value, anything else after it
// fails with "trailing characters".
Result<Value, ParseError> parse(std::string_view text);

// Only the first value; *consumed (when given) is set to the bytes read,
// leading whitespace included, trailing whitespace not.
Result<Value, ParseError> parse_prefix(std::string_view text, std::size_t* consumed = nullptr);

}  // namespace rez::json
