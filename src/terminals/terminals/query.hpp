#pragma once
// Typed values of a route's query string: unsigned 64-bit integers and
// booleans read strictly, refused with the query reader's sentences
// (400 "Failed to deserialize query string: …", plain text).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::terminals {

// An optional leading "+", then decimal digits up to the type's maximum.
Result<std::uint64_t, std::string> query_u64(std::string_view value);
// Exactly "true" or "false".
Result<bool, std::string> query_bool(std::string_view value);

}  // namespace rez::terminals
