#pragma once
// The system's one JSON value: insertion-ordered objects; signed integers,
// unsigned integers and floats kept apart (1 and 1.0 are different values).
// Parsing, writing and the table-driven record readers live beside it
// (parse.hpp, write.hpp, record.hpp).
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace rez::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;

// An object keeps its members in insertion order. Keys are unique: set()
// replaces the value of an existing key in place.
class Object {
 public:
  Object() = default;
  Object(std::initializer_list<Member> members);
  // Defined with the value: inline, every file that copies or drops an
  // object would compile the member vector's copy and destruction again.
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  // Defined below Value: a vector's members are constexpr, and a compiler
  // may instantiate them where they are named, before Value is complete.
  std::size_t size() const;
  bool empty() const;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Inserts at the end, or replaces the value of an existing key in place.
  Value& set(std::string key, Value value);
  // The value under key, inserted as null at the end when missing.
  Value& operator[](std::string_view key);
  // Appends without looking for an existing key (the caller knows it is new).
  void push_back(std::string key, Value value);
  bool erase(std::string_view key);

  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // Equal when they hold the same keys with equal values, in any order.
  bool operator==(const Object& other) const;

 private:
  std::vector<Member> members_;
};

enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  // Out of line for the same reason as the object's: the variant's copy,
  // move and destruction visit every alternative.
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  // Int or Uint.
  bool is_integer() const { return kind() == Kind::Int || kind() == Kind::Uint; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Unchecked accessors: the caller has looked at kind() first.
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Replace the value in place with an empty array, object or string and
  // return it for filling.
  Array& make_array();
  Object& make_object();
  std::string& make_string();

  // Checked lookups: nullptr / nullopt-like defaults when the kind differs.
  const std::string* get_string() const { return std::get_if<std::string>(&v_); }
  const Array* get_array() const { return std::get_if<Array>(&v_); }
  const Object* get_object() const { return std::get_if<Object>(&v_); }
  Object* get_object() { return std::get_if<Object>(&v_); }
  const bool* get_bool() const { return std::get_if<bool>(&v_); }
  // An integer that fits the type asked for, else false.
  bool get_i64(std::int64_t& out) const;
  bool get_u64(std::uint64_t& out) const;
  // Any number as a double.
  bool get_f64(double& out) const;

  // Member lookup on an object; nullptr when not an object or no such key.
  const Value* find(std::string_view key) const;

  // Integers compare by their mathematical value across Int and Uint
  // (a negative never equals an unsigned); a float never equals an integer.
  bool operator==(const Value& other) const;

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }

// A member holding a non-negative integer, else 0 (not an object, no such
// member, a negative or fractional number, a text, anything else).
std::uint64_t u64_member(const Value& v, std::string_view name);

}  // namespace rez::json
