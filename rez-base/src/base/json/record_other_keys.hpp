#pragma once
// A record member that keeps the keys that are not the record's own:
//
//   struct PatchBody {
//     std::optional<std::string> worktree;
//     json::Object rest;  // every other key, as it came
//     static const json::Record<PatchBody>& json_record() {
//       static const auto r = json::record<PatchBody>("PatchBody",
//           json::field("worktree", &PatchBody::worktree).defaulted(),
//           json::other_keys(&PatchBody::rest));
//       return r;
//     }
//   };
//
// Nothing is skipped or refused as unknown: each other key goes into the
// member (json::Object, OrderedMap<T>, std::map<std::string, T>, read as
// one object), a key given twice keeping its first place and its last
// value. Like a flattened part it makes the record object-only, and it is
// written where it stands in the table, entry by entry.
#include <type_traits>
#include <utility>

#include "base/json/record.hpp"

namespace rez::json {

// A JSON object member ("a map"): an object only, its members in document
// order, a repeated key keeping its first place and its last value.
template <>
struct Codec<Object> {
  static constexpr std::string_view expected = "a map";
  static bool read(TextIn& in, Object& out) {
    int c;
    if (!detail::at_value(in, c)) return false;
    if (c != '{') return in.fail_invalid_type(expected);
    Value v;
    if (!in.value(v)) return false;
    out = std::move(v.as_object());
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
  static void write_text(TextOut& out, const Object& o) { out.value(Value(o)); }
};

template <class C = void, class R, class M>
constexpr FlatField<R> other_keys(M R::*member) {
  FlatField<R> f;
  f.spec.flatten = true;
  f.spec.offset = detail::member_offset(member);
  f.spec.ops = &value_ops<M, std::conditional_t<std::is_void_v<C>, Codec<M>, C>>();
  return f;
}

}  // namespace rez::json
