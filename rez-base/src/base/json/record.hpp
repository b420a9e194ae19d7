#pragma once
// Table-driven record readers and writers.
//
// A record is a plain struct plus one table of field descriptors:
//
//   struct TargetInput {
//     std::optional<std::string> id;
//     std::string kind;
//     std::uint16_t port = 0;
//     static const json::Record<TargetInput>& json_record() {
//       static const auto r = json::record<TargetInput>("TargetInput",
//           json::field("id", &TargetInput::id).defaulted(),   // default absent
//           json::field("kind", &TargetInput::kind),           // required
//           json::field("port", &TargetInput::port).defaults_to(8080));
//       return r;
//     }
//   };
//
//   json::read<TargetInput>(text)        whole text, errors with line/column
//   json::read_prefix<TargetInput>(text) first value only (request bodies)
//   json::from_value<TargetInput>(value) from a parsed Value, no position
//   json::to_value(record)               object in declaration order
//
// Presence: a field is required unless its member is std::optional (then a
// missing key or null gives absent, but the array form must still reach it)
// or it is given a default (.defaulted(), .defaults_to(v), .default_with(f):
// a missing key or an array that ends early gives the default; null is
// refused unless the member's type takes null). A Patch<T> member is not
// given when its key is missing, cleared by null, set by a value.
//
// A record reads from an object with named keys or an array of its fields in
// declaration order. Unknown keys are skipped unless .deny_unknown(). A field
// table entry json::flatten(&R::part) makes the record object-only: the keys
// that are not the record's own are held and read into `part` afterwards.
//
// Field value types: std::string, bool, the integer types, double, float,
// std::optional<T>, Patch<T>, std::vector<T>, std::map<std::string, T>
// (sorted by key), OrderedMap<T> (document order), std::pair<A, B>, Value,
// records (a static json_record()), and enumerations (an ADL function
// `const json::Words<E>& json_words(E)`). Another codec can be named per
// field: json::field<json::Usize>("n", &R::n).
#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/result/result.hpp"

namespace rez::json {

// ------------------------------------------------------------------ value side

// Reading from an already parsed Value: errors have no position.
class ValueIn {
 public:
  explicit ValueIn(std::string_view null_text = "null") : null_text_(null_text) {}
  bool failed() const { return failed_; }
  bool fail(std::string message) {
    if (!failed_) {
      failed_ = true;
      error_.message = std::move(message);
      error_.category = Category::Data;
    }
    return false;
  }
  bool fail_type(const Value& found, std::string_view expected) {
    return fail("invalid type: " + found_text(found, null_text_) + ", expected " + std::string(expected));
  }
  // How a null is named in wrong-type messages ("null"; "unit value" for
  // values held for a flattened part).
  std::string_view null_text() const { return null_text_; }
  void note_key(std::string_view k) { error_.path.push_back(Segment{Segment::Kind::Key, std::string(k), 0}); }
  void note_index(std::size_t i) { error_.path.push_back(Segment{Segment::Kind::Index, {}, i}); }
  void note_variant(std::string_view v) {
    error_.path.push_back(Segment{Segment::Kind::Variant, std::string(v), 0});
  }
  const ReadError& error() const { return error_; }
  ReadError take_error() {
    ReadError e = std::move(error_);
    std::reverse(e.path.begin(), e.path.end());
    error_ = ReadError();
    failed_ = false;
    return e;
  }

 private:
  std::string_view null_text_;
  bool failed_ = false;
  ReadError error_;
};

// ------------------------------------------------------------------ codecs

template <class T, class Enable = void>
struct Codec;  // read(TextIn&, T&), read(ValueIn&, const Value&, T&), write(const T&)

namespace detail {
// Where a reader meets the end of the text before a value.
inline bool at_value(TextIn& in, int& c) {
  c = in.peek_ws();
  if (c == -1) return in.fail_peek(Syntax::EofValue);
  return true;
}
std::string invalid_value_integer(const Number& n, std::string_view expected);
bool read_integer(TextIn& in, std::string_view name, bool is_signed, std::int64_t min, std::uint64_t max, Number& out);
bool value_integer(ValueIn& in, const Value& v, std::string_view name, std::int64_t min, std::uint64_t max,
                   Number& out);
}  // namespace detail

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static bool read(TextIn& in, std::string& out) {
    int c;
    if (!detail::at_value(in, c)) return false;
    if (c == '"') return in.string(out);
    return in.fail_invalid_type(expected);
  }
  static bool read(ValueIn& in, const Value& v, std::string& out) {
    if (const std::string* s = v.get_string()) {
      out = *s;
      return true;
    }
    return in.fail_type(v, expected);
  }
  static Value write(const std::string& s) { return Value(s); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static bool read(TextIn& in, bool& out) {
    int c;
    if (!detail::at_value(in, c)) return false;
    if (c == 't') {
      in.eat();
      out = true;
      return in.ident("rue");
    }
    if (c == 'f') {
      in.eat();
      out = false;
      return in.ident("alse");
    }
    return in.fail_invalid_type(expected);
  }
  static bool read(ValueIn& in, const Value& v, bool& out) {
    if (const bool* b = v.get_bool()) {
      out = *b;
      return true;
    }
    return in.fail_type(v, expected);
  }
  static Value write(bool b) { return Value(b); }
};

// Integers of a width; Name is the text refusals use ("u8", "i64", "usize").
template <class I, const char* Name>
struct IntCodec {
  static constexpr std::string_view expected = Name;
  static constexpr bool is_signed = std::is_signed_v<I>;
  static constexpr std::int64_t min = is_signed ? static_cast<std::int64_t>(std::numeric_limits<I>::min()) : 0;
  static constexpr std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<I>::max());
  static bool read(TextIn& in, I& out) {
    Number n;
    if (!detail::read_integer(in, Name, is_signed, min, max, n)) return false;
    out = n.kind == Number::Kind::U64 ? static_cast<I>(n.u) : static_cast<I>(n.i);
    return true;
  }
  static bool read(ValueIn& in, const Value& v, I& out) {
    Number n;
    if (!detail::value_integer(in, v, Name, min, max, n)) return false;
    out = n.kind == Number::Kind::U64 ? static_cast<I>(n.u) : static_cast<I>(n.i);
    return true;
  }
  static Value write(I i) {
    if constexpr (is_signed) return Value(static_cast<long long>(i));
    else return Value(static_cast<unsigned long long>(i));
  }
};

namespace names {
inline constexpr char u8[] = "u8", u16[] = "u16", u32[] = "u32", u64[] = "u64", usize[] = "usize";
inline constexpr char i8[] = "i8", i16[] = "i16", i32[] = "i32", i64[] = "i64";
}  // namespace names

template <> struct Codec<std::uint8_t> : IntCodec<std::uint8_t, names::u8> {};
template <> struct Codec<std::uint16_t> : IntCodec<std::uint16_t, names::u16> {};
template <> struct Codec<std::uint32_t> : IntCodec<std::uint32_t, names::u32> {};
template <> struct Codec<unsigned long> : IntCodec<unsigned long, names::u64> {};
template <> struct Codec<unsigned long long> : IntCodec<unsigned long long, names::u64> {};
template <> struct Codec<std::int8_t> : IntCodec<std::int8_t, names::i8> {};
template <> struct Codec<std::int16_t> : IntCodec<std::int16_t, names::i16> {};
template <> struct Codec<std::int32_t> : IntCodec<std::int32_t, names::i32> {};
template <> struct Codec<long> : IntCodec<long, names::i64> {};
template <> struct Codec<long long> : IntCodec<long long, names::i64> {};
// A 64-bit unsigned field whose refusals name "usize".
using Usize = IntCodec<std::uint64_t, names::usize>;

template <class F, const char* Name>
struct FloatCodec {
  static constexpr std::string_view expected = Name;
  static bool read(TextIn& in, F& out) {
    int c;
    if (!detail::at_value(in, c)) return false;
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      if (!in.number(n)) return false;
      out = n.kind == Number::Kind::U64   ? static_cast<F>(n.u)
            : n.kind == Number::Kind::I64 ? static_cast<F>(n.i)
                                          : static_cast<F>(n.f);
      return true;
    }
    return in.fail_invalid_type(expected);
  }
  static bool read(ValueIn& in, const Value& v, F& out) {
    double d;
    if (v.get_f64(d)) {
      out = static_cast<F>(d);
      return true;
    }
    return in.fail_type(v, expected);
  }
  static Value write(F f) { return Value(static_cast<double>(f)); }
};
namespace names {
inline constexpr char f64[] = "f64", f32[] = "f32";
}
template <> struct Codec<double> : FloatCodec<double, names::f64> {};
template <> struct Codec<float> : FloatCodec<float, names::f32> {};

// Any JSON value, kept as it is (depth counted).
template <>
struct Codec<Value> {
  static bool read(TextIn& in, Value& out) { return in.value(out); }
  static bool read(ValueIn&, const Value& v, Value& out) {
    out = v;
    return true;
  }
  static Value write(const Value& v) { return v; }
};

// X or null.
template <class T, class C = Codec<T>>
struct OptionalCodec {
  static bool read(TextIn& in, std::optional<T>& out) {
    if (in.peek_ws() == 'n') {
      in.eat();
      out.reset();
      return in.ident("ull");
    }
    out.emplace();
    return C::read(in, *out);
  }
  static bool read(ValueIn& in, const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return C::read(in, v, *out);
  }
  static Value write(const std::optional<T>& o) { return o ? C::write(*o) : Value(); }
};
template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

// A patch field: not given, given as null (clear), or given a value.
template <class T>
class Patch {
 public:
  enum class State : std::uint8_t { NotGiven, Clear, Set };
  Patch() = default;
  static Patch clear() {
    Patch p;
    p.state_ = State::Clear;
    return p;
  }
  Patch(T v) : state_(State::Set), value_(std::move(v)) {}
  State state() const { return state_; }
  bool given() const { return state_ != State::NotGiven; }
  bool is_clear() const { return state_ == State::Clear; }
  bool is_set() const { return state_ == State::Set; }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  void set(T v) {
    state_ = State::Set;
    value_ = std::move(v);
  }
  void set_clear() {
    state_ = State::Clear;
    value_.reset();
  }
  bool operator==(const Patch&) const = default;

 private:
  State state_ = State::NotGiven;
  std::optional<T> value_;
};

template <class T, class C = Codec<T>>
struct PatchCodec {
  static bool read(TextIn& in, Patch<T>& out) {
    if (in.peek_ws() == 'n') {
      in.eat();
      out.set_clear();
      return in.ident("ull");
    }
    T v{};
    if (!C::read(in, v)) return false;
    out.set(std::move(v));
    return true;
  }
  static bool read(ValueIn& in, const Value& v, Patch<T>& out) {
    if (v.is_null()) {
      out.set_clear();
      return true;
    }
    T t{};
    if (!C::read(in, v, t)) return false;
    out.set(std::move(t));
    return true;
  }
  static Value write(const Patch<T>& p) { return p.is_set() ? C::write(p.value()) : Value(); }
};
template <class T>
struct Codec<Patch<T>> : PatchCodec<T> {};

template <class T, class C = Codec<T>>
struct ListCodec {
  static constexpr std::string_view expected = "a sequence";
  static bool read(TextIn& in, std::vector<T>& out) {
    int c;
    if (!detail::at_value(in, c)) return false;
    if (c != '[') return in.fail_invalid_type(expected);
    if (!in.enter()) return false;
    in.eat();
    out.clear();
    bool first = true, ok = true;
    while (true) {
      int r = in.seq_next(first);
      if (r == 0) break;
      if (r < 0) {
        in.note_index(out.size());
        ok = false;
        break;
      }
      out.emplace_back();
      if (!C::read(in, out.back())) {
        in.note_index(out.size() - 1);
        ok = false;
        break;
      }
    }
    in.leave();
    bool ended = in.end_seq();
    if (!ok || !ended) {
      in.fix_position();
      return false;
    }
    return true;
  }
  static bool read(ValueIn& in, const Value& v, std::vector<T>& out) {
    const Array* a = v.get_array();
    if (!a) return in.fail_type(v, expected);
    out.clear();
    out.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      out.emplace_back();
      if (!C::read(in, (*a)[i], out.back())) {
        in.note_index(i);
        return false;
      }
    }
    return true;
  }
  static Value write(const std::vector<T>& v) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(C::write(e));
    return Value(std::move(a));
  }
};
template <class T>
struct Codec<std::vector<T>> : ListCodec<T> {};

// A map held in document order; a repeated key keeps its first place and
// takes its last value.
template <class T>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, T>;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const T* find(std::string_view k) const {
    for (const auto& e : entries_)
      if (e.first == k) return &e.second;
    return nullptr;
  }
  T* find(std::string_view k) {
    for (auto& e : entries_)
      if (e.first == k) return &e.second;
    return nullptr;
  }
  T& set(std::string k, T v) {
    if (T* t = find(k)) {
      *t = std::move(v);
      return *t;
    }
    entries_.emplace_back(std::move(k), std::move(v));
    return entries_.back().second;
  }
  void clear() { entries_.clear(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }
  bool operator==(const OrderedMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

template <class M, class T, class C = Codec<T>>
struct MapCodec {
  static constexpr std::string_view expected = "a map";
  static void put(std::map<std::string, T>& m, std::string k, T v) { m.insert_or_assign(std::move(k), std::move(v)); }
  static void put(OrderedMap<T>& m, std::string k, T v) { m.set(std::move(k), std::move(v)); }
  static bool read(TextIn& in, M& out) {
    int c;
    if (!detail::at_value(in, c)) return false;
    if (c != '{') return in.fail_invalid_type(expected);
    if (!in.enter()) return false;
    in.eat();
    out.clear();
    bool first = true, ok = true;
    std::string key;
    while (true) {
      const int r = in.map_key(first, key);
      if (r == 0) break;
      if (r < 0) {
        ok = false;
        break;
      }
      T v{};
      if (!in.map_colon() || !C::read(in, v)) {
        in.note_key(key);
        ok = false;
        break;
      }
      put(out, std::move(key), std::move(v));
    }
    in.leave();
    bool ended = in.end_map();
    if (!ok || !ended) {
      in.fix_position();
      return false;
    }
    return true;
  }
  static bool read(ValueIn& in, const Value& v, M& out) {
    const Object* o = v.get_object();
    if (!o) return in.fail_type(v, expected);
    out.clear();
    for (const auto& [k, e] : *o) {
      T t{};
      if (!C::read(in, e, t)) {
        in.note_key(k);
        return false;
      }
      put(out, k, std::move(t));
    }
    return true;
  }
  static Value write(const M& m) {
    Object o;
    for (const auto& [k, e] : m) o.push_back(k, C::write(e));
    return Value(std::move(o));
  }
};
template <class T>
struct Codec<std::map<std::string, T>> : MapCodec<std::map<std::string, T>, T> {};
template <class T>
struct Codec<OrderedMap<T>> : MapCodec<OrderedMap<T>, T> {};

// A set of values: a JSON array; each value kept once, in sorted order.
template <class T, class C = Codec<T>>
struct SetCodec {
  static bool read(TextIn& in, std::set<T>& out) {
    std::vector<T> v;
    if (!ListCodec<T, C>::read(in, v)) return false;
    out = std::set<T>(std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    return true;
  }
  static bool read(ValueIn& in, const Value& val, std::set<T>& out) {
    std::vector<T> v;
    if (!ListCodec<T, C>::read(in, val, v)) return false;
    out = std::set<T>(std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    return true;
  }
  static Value write(const std::set<T>& s) {
    Array a;
    for (const auto& e : s) a.push_back(C::write(e));
    return Value(std::move(a));
  }
};
template <class T>
struct Codec<std::set<T>> : SetCodec<T> {};

// A pair: an array of exactly two elements.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr std::string_view expected = "a tuple of size 2";
  static bool read(TextIn& in, std::pair<A, B>& out) {
    int c;
    if (!detail::at_value(in, c)) return false;
    if (c != '[') return in.fail_invalid_type(expected);
    if (!in.enter()) return false;
    in.eat();
    bool first = true;
    bool ok = element(in, first, 0, out.first) && element(in, first, 1, out.second);
    in.leave();
    bool ended = in.end_seq();
    if (!ok || !ended) {
      in.fix_position();
      return false;
    }
    return true;
  }
  template <class X>
  static bool element(TextIn& in, bool& first, std::size_t i, X& x) {
    int r = in.seq_next(first);
    if (r == 0) return in.fail_data("invalid length " + std::to_string(i) + ", expected a tuple of size 2");
    if (r < 0 || !Codec<X>::read(in, x)) {
      in.note_index(i);
      return false;
    }
    return true;
  }
  static bool read(ValueIn& in, const Value& v, std::pair<A, B>& out) {
    const Array* a = v.get_array();
    if (!a) return in.fail_type(v, expected);
    if (a->size() < 2) return in.fail("invalid length " + std::to_string(a->size()) + ", expected a tuple of size 2");
    if (!Codec<A>::read(in, (*a)[0], out.first)) {
      in.note_index(0);
      return false;
    }
    if (!Codec<B>::read(in, (*a)[1], out.second)) {
      in.note_index(1);
      return false;
    }
    if (a->size() > 2)
      return in.fail("invalid length " + std::to_string(a->size()) + ", expected fewer elements in array");
    return true;
  }
  static Value write(const std::pair<A, B>& p) { return Value(Array{Codec<A>::write(p.first), Codec<B>::write(p.second)}); }
};

// ------------------------------------------------------------------ enumerations

// The words of an enumeration, in their listed order.
template <class E>
class Words {
 public:
  Words(std::initializer_list<std::pair<std::string_view, E>> words) {
    for (const auto& [w, e] : words) words_.emplace_back(std::string(w), e);
    for (const auto& w : words_) names_.push_back(w.first);
  }
  const E* find(std::string_view w) const {
    for (const auto& e : words_)
      if (e.first == w) return &e.second;
    return nullptr;
  }
  std::string_view text(E e) const {
    for (const auto& w : words_)
      if (w.second == e) return w.first;
    return {};
  }
  std::string unknown(std::string_view w) const {
    if (names_.empty()) return "unknown variant `" + std::string(w) + "`, there are no variants";
    return "unknown variant `" + std::string(w) + "`, expected " + one_of(names_);
  }

 private:
  std::vector<std::pair<std::string, E>> words_;
  std::vector<std::string_view> names_;
};

template <class E>
concept HasWords = std::is_enum_v<E> && requires(E e) {
  { json_words(e) };
};

template <class E>
  requires HasWords<E>
struct Codec<E> {
  static const Words<E>& words() { return json_words(E{}); }
  static bool read(TextIn& in, E& out) {
    int c = in.peek_ws();
    if (c == '"') {
      std::string_view w;
      if (!in.string(w)) return false;
      const E* e = words().find(w);
      if (!e) return in.fail_data_here(words().unknown(w));
      out = *e;
      return true;
    }
    if (c == '{') {
      // One member whose key is the word and whose value is null.
      if (!in.enter()) return false;
      in.eat();
      int k = in.peek_ws();
      if (k != '"') {
        if (k == -1) return in.fail_peek(Syntax::EofValue);
        return in.fail_invalid_type("variant identifier");
      }
      std::string_view w;
      if (!in.string(w)) return false;
      const E* e = words().find(w);
      if (!e) return in.fail_data_here(words().unknown(w));
      out = *e;
      std::string word(w);
      if (!in.map_colon()) return false;
      int u = in.peek_ws();
      bool ok;
      if (u == -1) ok = in.fail_peek(Syntax::EofValue);
      else if (u == 'n') {
        in.eat();
        ok = in.ident("ull");
      } else {
        ok = in.fail_invalid_type("unit");
      }
      if (!ok) {
        in.note_variant(word);
        return false;
      }
      in.leave();
      int end = in.peek_ws();
      if (end == '}') {
        in.eat();
        return true;
      }
      if (end == -1) return in.fail_here(Syntax::EofObject);
      return in.fail_here(Syntax::ExpectedValue);
    }
    if (c == -1) return in.fail_peek(Syntax::EofValue);
    return in.fail_peek(Syntax::ExpectedValue);
  }
  static bool read(ValueIn& in, const Value& v, E& out) {
    if (const std::string* s = v.get_string()) {
      const E* e = words().find(*s);
      if (!e) return in.fail(words().unknown(*s));
      out = *e;
      return true;
    }
    if (const Object* o = v.get_object()) {
      if (o->size() != 1) return in.fail("invalid value: map, expected map with a single key");
      const auto& [k, content] = o->members()[0];
      const E* e = words().find(k);
      if (!e) return in.fail(words().unknown(k));
      if (!content.is_null()) {
        in.fail_type(content, "unit");
        in.note_variant(k);
        return false;
      }
      out = *e;
      return true;
    }
    return in.fail_type(v, "string or map");
  }
  static Value write(E e) { return Value(words().text(e)); }
};

// ------------------------------------------------------------------ records

enum class Presence : std::uint8_t {
  Required,  // key / element must be there
  Optional,  // missing key gives absent; the array form must still reach it
  Default,   // missing key or short array gives the default
};

template <class R>
struct FieldImpl {
  virtual ~FieldImpl() = default;
  virtual bool read_text(TextIn& in, R& r) const = 0;
  virtual bool read_value(ValueIn& in, const Value& v, R& r) const = 0;
  virtual void set_default(R& r) const = 0;
  // Adds the member to `out` unless the field's skip rule leaves it out.
  virtual void write(const R& r, Object& out, std::string_view key) const = 0;
  // Flattened parts only.
  virtual bool read_held(ValueIn& in, const std::vector<Member>& held, R& r) const { return true; }
};

template <class R>
struct FieldDef {
  std::string key;
  std::vector<std::string> aliases;
  Presence presence = Presence::Required;
  bool flatten = false;
  bool write_only = false;  // never read: not a key of the record, not in the array form
  bool read_only = false;   // never written
  std::shared_ptr<const FieldImpl<R>> impl;
};

template <class R>
class Record;

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_patch : std::false_type {};
template <class T>
struct is_patch<Patch<T>> : std::true_type {};

template <class R, class M, class C>
struct TypedField final : FieldImpl<R> {
  M R::*member;
  std::function<M()> make_default;
  bool (*skip)(const M&) = nullptr;
  bool read_text(TextIn& in, R& r) const override { return C::read(in, r.*member); }
  bool read_value(ValueIn& in, const Value& v, R& r) const override { return C::read(in, v, r.*member); }
  void set_default(R& r) const override { r.*member = make_default ? make_default() : M{}; }
  void write(const R& r, Object& out, std::string_view key) const override {
    if (skip && skip(r.*member)) return;
    out.push_back(std::string(key), C::write(r.*member));
  }
};

template <class R, class P>
struct FlatField final : FieldImpl<R> {
  P R::*member;
  bool read_text(TextIn&, R&) const override { return false; }
  bool read_value(ValueIn&, const Value&, R&) const override { return false; }
  void set_default(R&) const override {}
  void write(const R& r, Object& out, std::string_view) const override {
    Value v = P::json_record().write(r.*member);
    if (Object* o = v.get_object())
      for (auto& m : *o) out.set(std::move(m.first), std::move(m.second));
  }
  bool read_held(ValueIn& in, const std::vector<Member>& held, R& r) const override {
    return P::json_record().read_held(in, held, r.*member);
  }
};

template <class M>
bool is_empty_value(const M& m) {
  if constexpr (is_optional<M>::value) return !m.has_value();
  else if constexpr (requires { m.empty(); }) return m.empty();
  else if constexpr (requires { m.given(); }) return !m.given();
  else return m == M{};
}

}  // namespace detail

template <class R, class M, class C>
class FieldBuilder {
 public:
  FieldBuilder(std::string_view key, M R::*member) : impl_(std::make_shared<detail::TypedField<R, M, C>>()) {
    def_.key = std::string(key);
    def_.presence = detail::is_patch<M>::value      ? Presence::Default
                    : detail::is_optional<M>::value ? Presence::Optional
                                                    : Presence::Required;
    impl_->member = member;
  }
  // Another key that names the same field.
  FieldBuilder& alias(std::string_view a) {
    def_.aliases.emplace_back(a);
    return *this;
  }
  // Missing key or short array: the type's empty value (absent, false, 0,
  // empty text, list or map).
  FieldBuilder& defaulted() {
    def_.presence = Presence::Default;
    return *this;
  }
  FieldBuilder& defaults_to(M v) {
    def_.presence = Presence::Default;
    impl_->make_default = [v = std::move(v)] { return v; };
    return *this;
  }
  FieldBuilder& default_with(M (*fn)()) {
    def_.presence = Presence::Default;
    impl_->make_default = fn;
    return *this;
  }
  FieldBuilder& required() {
    def_.presence = Presence::Required;
    return *this;
  }
  // Writing: leave the member out when pred says so.
  FieldBuilder& skip_if(bool (*pred)(const M&)) {
    impl_->skip = pred;
    return *this;
  }
  // Writing: leave out an absent optional, an empty text, list or map, an
  // ungiven patch, or a value equal to the type's empty value.
  FieldBuilder& skip_if_empty() {
    impl_->skip = &detail::is_empty_value<M>;
    return *this;
  }
  FieldBuilder& write_only() {
    def_.write_only = true;
    return *this;
  }
  FieldBuilder& read_only() {
    def_.read_only = true;
    return *this;
  }
  operator FieldDef<R>() const {
    FieldDef<R> d = def_;
    d.impl = impl_;
    return d;
  }

 private:
  FieldDef<R> def_;
  std::shared_ptr<detail::TypedField<R, M, C>> impl_;
};

template <class C = void, class R, class M>
auto field(std::string_view key, M R::*member) {
  using Cd = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return FieldBuilder<R, M, Cd>(key, member);
}

// The keys that are not the record's own, read into `part` by its reader.
template <class R, class P>
FieldDef<R> flatten(P R::*member) {
  auto impl = std::make_shared<detail::FlatField<R, P>>();
  impl->member = member;
  FieldDef<R> d;
  d.flatten = true;
  d.impl = impl;
  return d;
}

template <class R>
class Record {
 public:
  Record(std::string name, std::vector<FieldDef<R>> fields) : name_(std::move(name)), all_(std::move(fields)) {
    expecting_ = "struct " + name_;
    for (std::size_t i = 0; i < all_.size(); ++i) {
      const auto& f = all_[i];
      if (f.flatten) {
        flat_ = static_cast<int>(i);
        continue;
      }
      if (f.write_only) continue;
      read_.push_back(i);
      std::vector<std::string_view> ks{f.key};
      for (const auto& a : f.aliases) ks.push_back(a);
      std::sort(ks.begin(), ks.end());
      for (auto k : ks) {
        keys_.push_back(k);
        lookup_.push_back({k, read_.size() - 1});
      }
    }
    std::size_t n = read_.size();
    // Which keys were seen is kept in a fixed bitset.
    if (n > 256) std::abort();
    length_text_ = expecting_ + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  }
  Record(Record&&) = default;
  Record(const Record&) = delete;

  // Keys that are not the record's fail with "unknown field".
  Record&& deny_unknown() && {
    deny_unknown_ = true;
    return std::move(*this);
  }

  const std::string& name() const { return name_; }
  const std::string& expecting() const { return expecting_; }
  const std::vector<std::string_view>& keys() const { return keys_; }

  bool read_text(TextIn& in, R& r) const {
    int c;
    if (!detail::at_value(in, c)) return false;
    bool ok, ended;
    if (c == '{') {
      if (!in.enter()) return false;
      in.eat();
      ok = read_object(in, r);
      in.leave();
      ended = in.end_map();
    } else if (c == '[' && flat_ < 0) {
      if (!in.enter()) return false;
      in.eat();
      ok = read_array(in, r);
      in.leave();
      ended = in.end_seq();
    } else {
      return in.fail_invalid_type(expecting_);
    }
    if (!ok || !ended) {
      in.fix_position();
      return false;
    }
    return true;
  }

  bool read_value(ValueIn& in, const Value& v, R& r) const {
    if (const Object* o = v.get_object()) return read_members(in, o->members(), r, false);
    const Array* a = v.get_array();
    if (!a || flat_ >= 0) return in.fail_type(v, expecting_);
    for (std::size_t i = 0; i < read_.size(); ++i) {
      const auto& f = all_[read_[i]];
      if (i >= a->size()) {
        if (f.presence == Presence::Default) {
          f.impl->set_default(r);
          continue;
        }
        return in.fail("invalid length " + std::to_string(i) + ", expected " + length_text_);
      }
      if (!f.impl->read_value(in, (*a)[i], r)) {
        in.note_index(i);
        return false;
      }
    }
    if (a->size() > read_.size())
      return in.fail("invalid length " + std::to_string(a->size()) + ", expected fewer elements in array");
    return true;
  }

  // Reads the record from members held by a record that flattens it: the
  // members whose key is one of this record's are taken in order, the
  // others left alone.
  bool read_held(ValueIn& in, const std::vector<Member>& held, R& r) const {
    return read_members(in, held, r, true);
  }

  Value write(const R& r) const {
    Object o;
    for (const auto& f : all_) {
      if (f.read_only) continue;
      f.impl->write(r, o, f.key);
    }
    return Value(std::move(o));
  }

 private:
  int find(std::string_view key) const {
    for (const auto& [k, i] : lookup_)
      if (k.size() == key.size() && k == key) return static_cast<int>(i);
    return -1;
  }
  std::string_view matched_key(std::string_view key) const {
    for (const auto& [k, i] : lookup_)
      if (k == key) return k;
    return key;
  }

  std::string unknown_field(std::string_view key) const {
    if (keys_.empty()) return "unknown field `" + std::string(key) + "`, there are no fields";
    return "unknown field `" + std::string(key) + "`, expected " + one_of(keys_);
  }

  bool settle(TextIn* tin, ValueIn* vin, const std::bitset<256>& seen, R& r) const {
    for (std::size_t i = 0; i < read_.size(); ++i) {
      if (seen[i]) continue;
      const auto& f = all_[read_[i]];
      if (f.presence == Presence::Required) {
        std::string msg = "missing field `" + f.key + "`";
        return tin ? tin->fail_data(std::move(msg)) : vin->fail(std::move(msg));
      }
      f.impl->set_default(r);
    }
    return true;
  }

  bool read_object(TextIn& in, R& r) const {
    std::bitset<256> seen;
    std::vector<Member> held;
    bool first = true;
    while (true) {
      std::string_view key;
      const int n = in.map_key(first, key);
      if (n == 0) break;
      if (n < 0) return false;
      int idx = find(key);
      if (idx >= 0) {
        const auto& f = all_[read_[static_cast<std::size_t>(idx)]];
        std::string_view mk = matched_key(key);
        if (seen[static_cast<std::size_t>(idx)]) return in.fail_data("duplicate field `" + f.key + "`");
        seen[static_cast<std::size_t>(idx)] = true;
        if (!in.map_colon() || !f.impl->read_text(in, r)) {
          in.note_key(mk);
          return false;
        }
      } else if (flat_ >= 0) {
        held.emplace_back(std::string(key), Value());
        if (!in.map_colon() || !in.value(held.back().second)) {
          in.note_key(held.back().first);
          return false;
        }
      } else if (deny_unknown_) {
        in.fail_data(unknown_field(key));
        in.note_key(key);
        return false;
      } else {
        // The key's text stays valid: skipping decodes no strings.
        if (!in.map_colon() || !in.skip()) {
          in.note_key(key);
          return false;
        }
      }
    }
    if (!settle(&in, nullptr, seen, r)) return false;
    if (flat_ >= 0) {
      ValueIn vin("unit value");
      if (!all_[static_cast<std::size_t>(flat_)].impl->read_held(vin, held, r))
        return in.fail_data(vin.take_error().message);
    }
    return true;
  }

  bool read_array(TextIn& in, R& r) const {
    bool first = true, ended = false;
    for (std::size_t i = 0; i < read_.size(); ++i) {
      const auto& f = all_[read_[i]];
      if (!ended) {
        int n = in.seq_next(first);
        if (n < 0) {
          in.note_index(i);
          return false;
        }
        ended = n == 0;
      }
      if (ended) {
        if (f.presence == Presence::Default) {
          f.impl->set_default(r);
          continue;
        }
        return in.fail_data("invalid length " + std::to_string(i) + ", expected " + length_text_);
      }
      if (!f.impl->read_text(in, r)) {
        in.note_index(i);
        return false;
      }
    }
    return true;
  }

  bool read_members(ValueIn& in, const std::vector<Member>& members, R& r, bool held_mode) const {
    std::bitset<256> seen;
    std::vector<Member> held;
    for (const auto& [k, v] : members) {
      int idx = find(k);
      if (idx >= 0) {
        const auto& f = all_[read_[static_cast<std::size_t>(idx)]];
        if (seen[static_cast<std::size_t>(idx)]) return in.fail("duplicate field `" + f.key + "`");
        seen[static_cast<std::size_t>(idx)] = true;
        if (!f.impl->read_value(in, v, r)) {
          in.note_key(k);
          return false;
        }
      } else if (held_mode) {
        continue;
      } else if (flat_ >= 0) {
        held.emplace_back(k, v);
      } else if (deny_unknown_) {
        in.fail(unknown_field(k));
        in.note_key(k);
        return false;
      }
    }
    if (!settle(nullptr, &in, seen, r)) return false;
    if (flat_ >= 0 && !held_mode) {
      ValueIn vin("unit value");
      if (!all_[static_cast<std::size_t>(flat_)].impl->read_held(vin, held, r))
        return in.fail(vin.take_error().message);
    }
    return true;
  }

  std::string name_;
  std::string expecting_;
  std::string length_text_;
  std::vector<FieldDef<R>> all_;
  std::vector<std::size_t> read_;  // indexes into all_ of the fields that are read, in order
  std::vector<std::string_view> keys_;
  std::vector<std::pair<std::string_view, std::size_t>> lookup_;  // key -> position in read_
  int flat_ = -1;
  bool deny_unknown_ = false;
};

template <class R, class... F>
Record<R> record(std::string name, F&&... fields) {
  std::vector<FieldDef<R>> defs;
  defs.reserve(sizeof...(F));
  (defs.push_back(FieldDef<R>(std::forward<F>(fields))), ...);
  return Record<R>(std::move(name), std::move(defs));
}

template <class R>
concept IsRecord = requires {
  { R::json_record() } -> std::convertible_to<const Record<R>&>;
};

template <class R>
  requires IsRecord<R>
struct Codec<R> {
  static bool read(TextIn& in, R& out) { return R::json_record().read_text(in, out); }
  static bool read(ValueIn& in, const Value& v, R& out) { return R::json_record().read_value(in, v, out); }
  static Value write(const R& r) { return R::json_record().write(r); }
};

// A record read from its object form only: an array is refused as a wrong
// type, like any other value.
template <class R>
struct ObjectOnly {
  static bool read(TextIn& in, R& out) {
    if (in.peek_ws() == '[') return in.fail_invalid_type(R::json_record().expecting());
    return Codec<R>::read(in, out);
  }
  static bool read(ValueIn& in, const Value& v, R& out) {
    if (v.is_array()) return in.fail_type(v, R::json_record().expecting());
    return Codec<R>::read(in, v, out);
  }
  static Value write(const R& r) { return Codec<R>::write(r); }
};

// ------------------------------------------------------------------ untagged

// A value that takes one of several forms told apart by their content: the
// value is read whole (depth counted), then each form is tried in order on
// it; the first that reads is taken. When none does, the forms' own errors
// are dropped and the read fails with "data did not match any variant of
// untagged enum <Name>".
template <const char* Name, class... Forms>
struct Untagged {
  using Type = std::variant<Forms...>;
  static bool read(TextIn& in, Type& out) {
    Value v;
    if (!in.value(v)) return false;
    if (try_forms(v, out)) return true;
    return in.fail_data(message());
  }
  static bool read(ValueIn& in, const Value& v, Type& out) {
    if (try_forms(v, out)) return true;
    return in.fail(message());
  }
  static Value write(const Type& t) {
    return std::visit([](const auto& f) { return Codec<std::decay_t<decltype(f)>>::write(f); }, t);
  }

 private:
  static std::string message() { return std::string("data did not match any variant of untagged enum ") + Name; }
  template <class F>
  static bool try_form(const Value& v, Type& out) {
    ValueIn probe("unit value");
    F f{};
    if (!Codec<F>::read(probe, v, f)) return false;
    out = std::move(f);
    return true;
  }
  static bool try_forms(const Value& v, Type& out) { return (try_form<Forms>(v, out) || ...); }
};

// ------------------------------------------------------------------ tagged by a key

// A kind chosen by a tag key: an object holding `TagKey` with the variant's
// word among its members (the other members, in order, are the variant's
// record, read from a buffered copy), or an array whose first element is the
// word and whose further elements are the variant's fields. Each form type
// names its word: `static constexpr std::string_view json_tag = "dropTable";`.
template <const char* Name, const char* TagKey, class... Forms>
struct Tagged {
  using Type = std::variant<Forms...>;

  static bool read(TextIn& in, Type& out) {
    int c;
    if (!detail::at_value(in, c)) return false;
    if (c != '{' && c != '[') return in.fail_invalid_type(expecting());
    if (!in.enter()) return false;
    in.eat();
    std::optional<std::size_t> form;
    Value rest;
    bool ok = c == '{' ? read_object(in, form, rest) : read_array(in, form, rest);
    in.leave();
    bool ended = c == '{' ? in.end_map() : in.end_seq();
    if (ok && ended && !form) in.fail_data(missing());
    if (!ok || !ended || !form) {
      in.fix_position();
      return false;
    }
    ValueIn vin;
    if (!read_form(vin, *form, rest, out)) return in.fail_data(vin.take_error().message);
    return true;
  }

  static bool read(ValueIn& in, const Value& v, Type& out) {
    std::optional<std::size_t> form;
    Value rest;
    if (const Object* o = v.get_object()) {
      Object r;
      for (const auto& [k, e] : *o) {
        if (k != TagKey) {
          r.push_back(k, e);
          continue;
        }
        if (form) return in.fail(duplicate());
        const std::string* w = e.get_string();
        if (!w) return in.fail_type(e, "variant identifier");
        form = find(*w);
        if (!form) return in.fail(unknown(*w));
      }
      rest = Value(std::move(r));
    } else if (const Array* a = v.get_array()) {
      if (a->empty()) return in.fail(missing());
      const std::string* w = (*a)[0].get_string();
      if (!w) return in.fail_type((*a)[0], "variant identifier");
      form = find(*w);
      if (!form) return in.fail(unknown(*w));
      rest = Value(Array(a->begin() + 1, a->end()));
    } else {
      return in.fail_type(v, expecting());
    }
    if (!form) return in.fail(missing());
    return read_form(in, *form, rest, out);
  }

  static Value write(const Type& t) {
    return std::visit(
        [](const auto& f) {
          using F = std::decay_t<decltype(f)>;
          Object o;
          o.push_back(TagKey, Value(F::json_tag));
          Value body = Codec<F>::write(f);
          if (Object* b = body.get_object())
            for (auto& m : *b) o.push_back(std::move(m.first), std::move(m.second));
          return Value(std::move(o));
        },
        t);
  }

 private:
  static std::string expecting() { return std::string("internally tagged enum ") + Name; }
  static std::string missing() { return std::string("missing field `") + TagKey + "`"; }
  static std::string duplicate() { return std::string("duplicate field `") + TagKey + "`"; }
  static std::string unknown(std::string_view w) {
    std::vector<std::string_view> names{Forms::json_tag...};
    if (names.empty()) return "unknown variant `" + std::string(w) + "`, there are no variants";
    return "unknown variant `" + std::string(w) + "`, expected " + one_of(names);
  }
  static std::optional<std::size_t> find(std::string_view w) {
    std::size_t i = 0;
    std::optional<std::size_t> found;
    ((found = found ? found : (Forms::json_tag == w ? std::optional<std::size_t>(i) : std::nullopt), ++i), ...);
    return found;
  }
  // The tag's word at the reader's place: a string naming a form.
  static bool read_tag(TextIn& in, std::optional<std::size_t>& form) {
    int c;
    if (!detail::at_value(in, c)) return false;
    if (c != '"') return in.fail_invalid_type("variant identifier");
    std::string_view w;
    if (!in.string(w)) return false;
    form = find(w);
    if (!form) return in.fail_data_here(unknown(w));
    return true;
  }
  static bool read_object(TextIn& in, std::optional<std::size_t>& form, Value& rest) {
    Object r;
    bool first = true;
    while (true) {
      std::string_view key;
      const int n = in.map_key(first, key);
      if (n == 0) break;
      if (n < 0) return false;
      if (key == TagKey) {
        if (form) return in.fail_data(duplicate());
        if (!in.map_colon() || !read_tag(in, form)) {
          in.note_key(TagKey);
          return false;
        }
        continue;
      }
      r.push_back(std::string(key), Value());
      Value& v = r.members().back().second;
      if (!in.map_colon() || !in.value(v)) {
        in.note_key(r.members().back().first);
        return false;
      }
    }
    rest = Value(std::move(r));
    return true;
  }
  static bool read_array(TextIn& in, std::optional<std::size_t>& form, Value& rest) {
    Array a;
    bool first = true;
    int n = in.seq_next(first);
    if (n < 0) {
      in.note_index(0);
      return false;
    }
    if (n == 0) return true;  // no tag: missing
    if (!read_tag(in, form)) {
      in.note_index(0);
      return false;
    }
    while (true) {
      n = in.seq_next(first);
      if (n == 0) break;
      a.emplace_back();
      if (n < 0 || !in.value(a.back())) {
        in.note_index(a.size());
        return false;
      }
    }
    rest = Value(std::move(a));
    return true;
  }
  template <std::size_t I = 0>
  static bool read_form(ValueIn& in, std::size_t form, const Value& rest, Type& out) {
    if constexpr (I < sizeof...(Forms)) {
      if (form != I) return read_form<I + 1>(in, form, rest, out);
      using F = std::variant_alternative_t<I, Type>;
      F f{};
      if (!Codec<F>::read(in, rest, f)) return false;
      out = std::move(f);
      return true;
    } else {
      return false;
    }
  }
};

// ------------------------------------------------------------------ entries

// The whole text: only whitespace may follow the value.
template <class T, class C = Codec<T>>
Result<T, ReadError> read(std::string_view text) {
  TextIn in(text);
  T out{};
  if (!C::read(in, out) || !in.end()) return fail_with(in.take_error());
  return out;
}

// The first value only: what follows it is not looked at (request bodies).
// *consumed, when given, is set to the bytes read.
template <class T, class C = Codec<T>>
Result<T, ReadError> read_prefix(std::string_view text, std::size_t* consumed = nullptr) {
  TextIn in(text);
  T out{};
  if (!C::read(in, out)) return fail_with(in.take_error());
  if (consumed) *consumed = in.index();
  return out;
}

// A record that may be null: "null" (after whitespace) is absent.
template <class T>
Result<std::optional<T>, ReadError> read_optional(std::string_view text) {
  return read<std::optional<T>>(text);
}

// From an already parsed value: a repeated key cannot occur, errors carry no
// position.
template <class T, class C = Codec<T>>
Result<T, ReadError> from_value(const Value& v) {
  ValueIn in;
  T out{};
  if (!C::read(in, v, out)) return fail_with(in.take_error());
  return out;
}

template <class T, class C = Codec<T>>
Value to_value(const T& t) {
  return C::write(t);
}

template <class T>
std::string to_json(const T& t) {
  return write(to_value(t));
}

template <class T>
std::string to_json_pretty(const T& t) {
  return write_pretty(to_value(t));
}

}  // namespace rez::json
