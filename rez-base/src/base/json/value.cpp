/*
 * Holds the member list behind JSON objects and the conversions and comparisons of values. An
 * object is a plain vector searched from the front, which keeps insertion order and makes each
 * lookup linear. Objects contain values and values contain objects, so copying and comparing
 * recurse through the whole tree. References and pointers handed out point into that vector, and
 * adding or erasing members can invalidate them.
 */
#include "base/json/value.hpp"

#include <cmath>

namespace rez::json {

Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

// Going through set() keeps keys unique: {{"a", 1}, {"a", 2}} yields one member, a, with value 2.
Object::Object(std::initializer_list<Member> members) {
  for (const auto& m : members) set(m.first, m.second);
}

const Value* Object::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

Value& Object::set(std::string key, Value value) {
  // The existing member keeps its position and its own key string.
  if (Value* v = find(key)) {
    *v = std::move(value);
    return *v;
  }
  members_.emplace_back(std::move(key), std::move(value));
  return members_.back().second;
}

// A key string is built only when the member is missing.
Value& Object::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  members_.emplace_back(std::string(key), Value());
  return members_.back().second;
}

// With a duplicate key, find() would go on returning the earlier member, and operator== would no
// longer be reliable.
void Object::push_back(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
}

bool Object::erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) {
      // Later members move down one place, so order is kept; the iterator is invalid afterwards,
      // hence the immediate return.
      members_.erase(it);
      return true;
    }
  }
  return false;
}

bool Object::operator==(const Object& other) const {
  // With equal sizes and unique keys, finding every member of this object in the other is enough;
  // no reverse check is needed.
  if (members_.size() != other.members_.size()) return false;
  // Members in the same order (nearly always: both written by the same
  // code) are compared side by side; from the first key that differs on,
  // each member is looked up, so a large object costs no search per member.
  std::size_t i = 0;
  for (; i < members_.size() && members_[i].first == other.members_[i].first; ++i)
    if (!(members_[i].second == other.members_[i].second)) return false;
  for (; i < members_.size(); ++i) {
    const Value* o = other.find(members_[i].first);
    if (!o || !(*o == members_[i].second)) return false;
  }
  return true;
}

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// These three destroy the old content first, so nothing that refers into it may be used for the
// filling.
Array& Value::make_array() { return v_.emplace<Array>(); }
Object& Value::make_object() { return v_.emplace<Object>(); }
std::string& Value::make_string() { return v_.emplace<std::string>(); }

bool Value::get_i64(std::int64_t& out) const {
  if (kind() == Kind::Int) {
    out = as_int();
    return true;
  }
  // 9223372036854775807 still fits; one more is refused and leaves out untouched.
  if (kind() == Kind::Uint && as_uint() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(as_uint());
    return true;
  }
  return false;
}

bool Value::get_u64(std::uint64_t& out) const {
  if (kind() == Kind::Uint) {
    out = as_uint();
    return true;
  }
  if (kind() == Kind::Int && as_int() >= 0) {
    out = static_cast<std::uint64_t>(as_int());
    return true;
  }
  return false;
}

bool Value::get_f64(double& out) const {
  switch (kind()) {
    case Kind::Int: out = static_cast<double>(as_int()); return true;
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case Kind::Uint: out = static_cast<double>(as_uint()); return true;
    case Kind::Float: out = as_float(); return true;
    default: return false;
  }
}

const Value* Value::find(std::string_view key) const {
  const Object* o = get_object();
  return o ? o->find(key) : nullptr;
}

bool Value::operator==(const Value& other) const {
  if (is_integer() && other.is_integer()) {
    std::int64_t a, b;
    std::uint64_t ua, ub;
    // Int 5 and Uint 5 meet here as signed numbers; two values above INT64_MAX meet on the next
    // line as unsigned. A negative against a value above INT64_MAX passes neither test and is
    // unequal.
    if (get_i64(a) && other.get_i64(b)) return a == b;
    if (get_u64(ua) && other.get_u64(ub)) return ua == ub;
    return false;
  }
  if (kind() != other.kind()) return false;
  // Arrays and objects come back to this operator for their elements. Floats follow the double's
  // own rule: 0.0 equals -0.0, and NaN does not equal itself.
  return v_ == other.v_;
}

// A result of 0 does not tell a stored zero from a missing or unsuitable member.
std::uint64_t u64_member(const Value& v, std::string_view name) {
  const Value* m = v.is_object() ? v.find(name) : nullptr;
  std::uint64_t out = 0;
  if (!m || !m->is_integer() || !m->get_u64(out)) return 0;
  return out;
}

}  // namespace rez::json
