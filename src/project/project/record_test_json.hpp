#pragma once
// The JSON lookups the record route tests share.
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/json/write.hpp"

namespace rez::project::testing_json {

// The member at the path, or null when any step is missing.
inline const json::Value& at(const json::Value& v, std::initializer_list<std::string_view> path) {
  static const json::Value none;
  const json::Value* p = &v;
  for (auto k : path) {
    p = p->is_object() ? p->find(k) : nullptr;
    if (!p) return none;
  }
  return *p;
}

// A text as it is; anything else as compact JSON.
inline std::string text(const json::Value& v) { return v.is_string() ? v.as_string() : json::write(v); }

}  // namespace rez::project::testing_json
