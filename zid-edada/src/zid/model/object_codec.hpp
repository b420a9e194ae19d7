#pragma once
// The record layer's reader and writer of a JSON object member ("a map"):
// an object only, a repeated key keeping its first place and last value.
// Included by the .cpp files that define record tables with such members.
#include "base/json/record.hpp"

namespace rez::json {

template <>
struct Codec<Object> {
  static constexpr std::string_view expected = "a map";
  static bool read(TextIn& in, Object& out) {
    if (in.peek_ws() != '{') return in.fail_invalid_type(expected);
    Value v;
    if (!in.value(v)) return false;
    out = std::move(*v.get_object());
    return true;
  }
  static bool read(ValueIn& in, const Value& v, Object& out) {
    const Object* o = v.get_object();
    if (!o) return in.fail_type(v, expected);
    out = Object();
    for (const auto& [k, e] : *o) out.set(k, e);
    return true;
  }
  static Value write(const Object& o) { return Value(o); }
};

}  // namespace rez::json
