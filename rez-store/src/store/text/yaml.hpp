#pragma once
// The store's own YAML dialect: the front matter of record files. A
// document is always a mapping; values are block maps and lists, flow
// lists and maps, quoted and plain scalars and literal or folded blocks.
// No anchors, aliases, tags, directives or several documents.
//
// Values are the system's JSON value: every integer of zero or more is
// read as an unsigned integer, a negative one as a signed integer, and
// floats stay floats.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::store::yaml {

using Value = rez::json::Value;
using Map = rez::json::Object;
using List = rez::json::Array;

// The one failure of reading: a message and the 1-based line it refers to.
struct ParseError {
  std::string message;
  std::uint64_t line = 0;
  // "line {line}: {message}"
  std::string to_string() const;
  bool operator==(const ParseError&) const = default;
};

inline constexpr std::size_t kMaxDepth = 64;

// Reads a whole document. No partial result: the first error ends reading.
Result<Map, ParseError> parse(std::string_view text);

// Writes a Map in the canonical layout; the empty Map gives "". Every
// line ends with "\n". What it writes, parse reads back.
std::string render(const Map& map);

// The typing of a plain scalar: null, bool, integer, float or string.
Value resolve_plain(std::string_view s);

// The canonical text of a float: shortest round-trip digits, positional
// for decimal exponents -5..15 ("100.0", "0.001"), else "1e-6", "1.25e+20".
std::string float_text(double d);

// JSON without any space, floats in their canonical text (not finite: null).
std::string compact_json(const Value& v);
// A string in JSON form as the writer quotes it.
std::string json_string(std::string_view s);

}  // namespace rez::store::yaml
