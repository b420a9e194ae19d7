#pragma once
// Reading answers in tests: a member by its path of keys, and a value as the
// text a test compares (a text as it is, anything else as compact JSON).
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/json/write.hpp"

namespace rez::testing {

// The member at keys, or null when a step is missing or not an object.
inline const json::Value& json_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  static const json::Value null;
  const json::Value* cur = &v;
  for (auto k : keys) {
    if (!cur->is_object()) return null;
    cur = cur->as_object().find(k);
    if (!cur) return null;
  }
  return *cur;
}

inline std::string json_text(const json::Value& v) { return v.is_string() ? v.as_string() : json::write(v); }

}  // namespace rez::testing
