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
#include <bit>
#include <cstdlib>
#include <cstdint>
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
#include "base/json/record_fwd.hpp"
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
  // The failure paths, compiled once in record.cpp: the readers of every
  // record type call them, and only when the input is wrong.
  bool fail(std::string message);
  bool fail_type(const Value& found, std::string_view expected);
  // How a null is named in wrong-type messages ("null"; "unit value" for
  // values held for a flattened part).
  std::string_view null_text() const { return null_text_; }
  void note_key(std::string_view k);
  void note_index(std::size_t i);
  void note_variant(std::string_view v);
  const ReadError& error() const { return error_; }
  ReadError take_error();

 private:
  std::string_view null_text_;
  bool failed_ = false;
  ReadError error_;
};

// ------------------------------------------------------------------ codecs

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
// The double whose shortest form is the float's own shortest form: 0.03f
// gives 0.03, not 0.029999999329447746.
double float_as_double(float f);

// A codec's text straight to out when it has a text writer, else its value
// written out: the same text either way.
template <class C, class M>
void write_text(TextOut& out, const M& m) {
  if constexpr (requires { C::write_text(out, m); }) C::write_text(out, m);
  else out.value(C::write(m));
}
// The items of a list or set as a JSON array.
template <class C, class Items>
void write_text_items(TextOut& out, const Items& items) {
  out.put('[');
  bool first = true;
  for (const auto& e : items) {
    if (!first) out.put(',');
    first = false;
    detail::write_text<C>(out, e);
  }
  out.put(']');
}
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
  static void write_text(TextOut& out, const std::string& s) { out.string(s); }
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
  static void write_text(TextOut& out, bool b) { out.boolean(b); }
};

template <>
struct Codec<Flag> {
  static bool read(TextIn& in, Flag& out) { return Codec<bool>::read(in, out.on); }
  static bool read(ValueIn& in, const Value& v, Flag& out) { return Codec<bool>::read(in, v, out.on); }
  static Value write(Flag f) { return Value(f.on); }
  static void write_text(TextOut& out, Flag f) { out.boolean(f.on); }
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
  static void write_text(TextOut& out, I i) {
    if constexpr (is_signed) out.i64(static_cast<std::int64_t>(i));
    else out.u64(static_cast<std::uint64_t>(i));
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
  static Value write(F f) {
    if constexpr (std::is_same_v<F, float>) return Value(detail::float_as_double(f));
    else return Value(static_cast<double>(f));
  }
  static void write_text(TextOut& out, F f) {
    if constexpr (std::is_same_v<F, float>) out.f64(detail::float_as_double(f));
    else out.f64(static_cast<double>(f));
  }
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
  static void write_text(TextOut& out, const Value& v) { out.value(v); }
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
  static void write_text(TextOut& out, const std::optional<T>& o) {
    if (o) detail::write_text<C>(out, *o);
    else out.null();
  }
};
template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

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
  static void write_text(TextOut& out, const Patch<T>& p) {
    if (p.is_set()) detail::write_text<C>(out, p.value());
    else out.null();
  }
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
  static void write_text(TextOut& out, const std::vector<T>& v) { detail::write_text_items<C>(out, v); }
};
template <class T>
struct Codec<std::vector<T>> : ListCodec<T> {};

template <class M, class T, class C = Codec<T>>
struct MapCodec {
  static constexpr std::string_view expected = "a map";
  // Maps are written in key order, so a key mostly follows the last one:
  // it goes in at the end with one comparison instead of a search.
  static void put(std::map<std::string, T>& m, std::string k, T v) {
    if (!m.empty() && m.rbegin()->first < k)
      m.emplace_hint(m.end(), std::move(k), std::move(v));
    else
      m.insert_or_assign(std::move(k), std::move(v));
  }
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
  static void write_text(TextOut& out, const M& m) {
    out.put('{');
    bool first = true;
    for (const auto& [k, e] : m) {
      if (!first) out.put(',');
      first = false;
      out.string(k);
      out.put(':');
      detail::write_text<C>(out, e);
    }
    out.put('}');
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
  static void write_text(TextOut& out, const std::set<T>& s) { detail::write_text_items<C>(out, s); }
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
  static void write_text(TextOut& out, const std::pair<A, B>& p) {
    out.put('[');
    detail::write_text<Codec<A>>(out, p.first);
    out.put(',');
    detail::write_text<Codec<B>>(out, p.second);
    out.put(']');
  }
};

// ------------------------------------------------------------------ enumerations

// The words of an enumeration, in their listed order. The reading and the
// refusals are compiled once (record.cpp); an enumeration only lists its
// words.
class WordTable {
 public:
  const std::uint64_t* find(std::string_view w) const {
    for (const auto& e : words_)
      if (e.first == w) return &e.second;
    return nullptr;
  }
  std::string_view text(std::uint64_t v) const {
    for (const auto& w : words_)
      if (w.second == v) return w.first;
    return {};
  }
  std::string unknown(std::string_view w) const;

 protected:
  void add(std::string_view w, std::uint64_t v) { words_.emplace_back(std::string(w), v); }
  void finish() {
    for (const auto& w : words_) names_.push_back(w.first);
  }

 private:
  std::vector<std::pair<std::string, std::uint64_t>> words_;
  std::vector<std::string_view> names_;
};

template <class E>
class Words : public WordTable {
 public:
  Words(std::initializer_list<std::pair<std::string_view, E>> words) {
    for (const auto& [w, e] : words) add(w, static_cast<std::uint64_t>(e));
    finish();
  }
  std::optional<E> find(std::string_view w) const {
    if (const std::uint64_t* v = WordTable::find(w)) return static_cast<E>(*v);
    return std::nullopt;
  }
  std::string_view text(E e) const { return WordTable::text(static_cast<std::uint64_t>(e)); }
};

namespace detail {
// A word as a string, or as an object of one member whose key is the word
// and whose value is null.
bool read_word(TextIn& in, const WordTable& words, std::uint64_t& out);
bool value_word(ValueIn& in, const Value& v, const WordTable& words, std::uint64_t& out);
}  // namespace detail

template <class E>
concept HasWords = std::is_enum_v<E> && requires(E e) {
  { json_words(e) };
};

template <class E>
  requires HasWords<E>
struct Codec<E> {
  static const WordTable& words() { return json_words(E{}); }
  static bool read(TextIn& in, E& out) {
    std::uint64_t v = 0;
    if (!detail::read_word(in, words(), v)) return false;
    out = static_cast<E>(v);
    return true;
  }
  static bool read(ValueIn& in, const Value& val, E& out) {
    std::uint64_t v = 0;
    if (!detail::value_word(in, val, words(), v)) return false;
    out = static_cast<E>(v);
    return true;
  }
  static Value write(E e) { return Value(words().text(static_cast<std::uint64_t>(e))); }
  static void write_text(TextOut& out, E e) { out.string(words().text(static_cast<std::uint64_t>(e))); }
};

// ------------------------------------------------------------------ records
//
// A record's table is type-erased: each field is its key, its rules, its
// member's offset in the record and the value operations of its type (one
// set per value type and codec, shared by every record, the common ones
// compiled once in record.cpp). The readers and the writer are compiled
// once, in record.cpp; a record adds only its table.

enum class Presence : std::uint8_t {
  Required,  // key / element must be there
  Optional,  // missing key gives absent; the array form must still reach it
  Default,   // missing key or short array gives the default
};

// What the record readers and the writer need of one value type.
struct ValueOps {
  bool (*read_text)(TextIn&, void*);
  bool (*read_value)(ValueIn&, const Value&, void*);
  Value (*write)(const void*);
  void (*clear)(void*);  // the type's empty value
  void (*write_text)(TextOut&, const void*);
  // From one decoded query-string value (taken, it may be moved from); the
  // failure's sentence in why. Null for a type a query cannot carry.
  bool (*read_query)(std::string& value, void*, std::string& why);
};

// How a query string's value reads into a member: text as it is, a strict
// boolean ("true" or "false"), Flag, unsigned and signed integers (decimal
// digits after one optional sign), and optionals of them. The failure texts
// are the refusals' own (compiled once, in record.cpp).
namespace detail {
bool query_bool(std::string_view v, bool& out, std::string& why);
bool query_unsigned(std::string_view v, std::uint64_t max, std::uint64_t& out, std::string& why);
bool query_signed(std::string_view v, std::int64_t min, std::int64_t max, std::int64_t& out, std::string& why);
}  // namespace detail

template <class M>
struct QueryCodec;  // static bool read(std::string& value, M& out, std::string& why)

template <>
struct QueryCodec<std::string> {
  static bool read(std::string& v, std::string& out, std::string&) {
    out = std::move(v);
    return true;
  }
};
template <>
struct QueryCodec<bool> {
  static bool read(std::string& v, bool& out, std::string& why) { return detail::query_bool(v, out, why); }
};
template <>
struct QueryCodec<Flag> {
  static bool read(std::string& v, Flag& out, std::string&) {
    out = Flag(flag_value(v));
    return true;
  }
};
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct QueryCodec<I> {
  static bool read(std::string& v, I& out, std::string& why) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t n = 0;
      if (!detail::query_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), n, why))
        return false;
      out = static_cast<I>(n);
    } else {
      std::uint64_t n = 0;
      if (!detail::query_unsigned(v, std::numeric_limits<I>::max(), n, why)) return false;
      out = static_cast<I>(n);
    }
    return true;
  }
};
template <class T>
  requires requires(std::string& v, T& t, std::string& w) { QueryCodec<T>::read(v, t, w); }
struct QueryCodec<std::optional<T>> {
  static bool read(std::string& v, std::optional<T>& out, std::string& why) {
    T t{};
    if (!QueryCodec<T>::read(v, t, why)) return false;
    out.emplace(std::move(t));
    return true;
  }
};

namespace detail {
template <class M, class C>
struct OpsOf {
  static bool read_text(TextIn& in, void* m) { return C::read(in, *static_cast<M*>(m)); }
  static bool read_value(ValueIn& in, const Value& v, void* m) { return C::read(in, v, *static_cast<M*>(m)); }
  static Value write(const void* m) { return C::write(*static_cast<const M*>(m)); }
  static void clear(void* m) { *static_cast<M*>(m) = M{}; }
  static void write_text(TextOut& out, const void* m) { detail::write_text<C>(out, *static_cast<const M*>(m)); }
  static bool read_query(std::string& v, void* m, std::string& why) {
    return QueryCodec<M>::read(v, *static_cast<M*>(m), why);
  }
};
template <class M>
concept HasQueryForm = requires(std::string& v, M& m, std::string& w) { QueryCodec<M>::read(v, m, w); };
template <class M, class C>
constexpr bool (*query_op())(std::string&, void*, std::string&) {
  if constexpr (HasQueryForm<M>) return &OpsOf<M, C>::read_query;
  else return nullptr;
}
}  // namespace detail

template <class M, class C>
const ValueOps& value_ops() {
  static constexpr ValueOps ops{&detail::OpsOf<M, C>::read_text, &detail::OpsOf<M, C>::read_value,
                                &detail::OpsOf<M, C>::write, &detail::OpsOf<M, C>::clear,
                                &detail::OpsOf<M, C>::write_text, detail::query_op<M, C>()};
  return ops;
}

// One entry of a record's table as the table's definition gives it: plain
// data (the key and aliases are the definition's literals), so defining a
// table is a few stores per field. The table keeps its own copy.
struct FieldArgs {
  static constexpr std::size_t kMaxAliases = 4;
  std::string_view key;
  std::string_view aliases[kMaxAliases];
  std::uint8_t alias_count = 0;
  Presence presence = Presence::Required;
  bool flatten = false;
  bool write_only = false;  // never read: not a key of the record, not in the array form
  bool read_only = false;   // never written
  std::size_t offset = 0;   // of the member in the record
  const ValueOps* ops = nullptr;
  // A default other than the type's empty value: fill(member, fill_arg).
  // The table takes fill_arg over and frees it with drop.
  void (*fill)(void*, const void*) = nullptr;
  const void* fill_arg = nullptr;
  void (*drop)(const void*) = nullptr;
  // Writing: the member is left out when skip(member, skip_pred) says so.
  bool (*skip)(const void*, void (*)()) = nullptr;
  void (*skip_pred)() = nullptr;
  // A flattened part: its record's table.
  const RecordTable& (*part)() = nullptr;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_patch : std::false_type {};
template <class T>
struct is_patch<Patch<T>> : std::true_type {};

// A data member's place in its record. Under the Itanium C++ ABI (g++ and
// clang) a pointer to data member holds the member's offset.
template <class R, class M>
constexpr std::size_t member_offset(M R::*member) {
  static_assert(sizeof(member) == sizeof(std::ptrdiff_t));
  return static_cast<std::size_t>(std::bit_cast<std::ptrdiff_t>(member));
}

template <class M>
bool is_empty_value(const M& m) {
  if constexpr (is_optional<M>::value) return !m.has_value();
  else if constexpr (requires { m.empty(); }) return m.empty();
  else if constexpr (requires { m.given(); }) return !m.given();
  else return m == M{};
}
template <class M>
bool skip_empty(const void* m, void (*)()) {
  return is_empty_value(*static_cast<const M*>(m));
}
template <class M>
bool skip_by(const void* m, void (*pred)()) {
  return reinterpret_cast<bool (*)(const M&)>(pred)(*static_cast<const M*>(m));
}
template <class M>
void fill_copy(void* m, const void* v) {
  *static_cast<M*>(m) = *static_cast<const M*>(v);
}
template <class M>
void drop_copy(const void* v) {
  delete static_cast<const M*>(v);
}
template <class M>
void fill_call(void* m, const void* fn) {
  *static_cast<M*>(m) = reinterpret_cast<M (*)()>(const_cast<void*>(fn))();
}
template <class P>
const RecordTable& part_table() {
  return P::json_record();
}

// More aliases than a field holds: a fault in the table's definition.
[[noreturn]] void too_many_aliases(std::string_view key);

}  // namespace detail

template <class R, class M, class C>
class FieldBuilder {
 public:
  using record_type = R;
  constexpr FieldBuilder(std::string_view key, M R::*member) {
    args_.key = key;
    args_.presence = detail::is_patch<M>::value      ? Presence::Default
                     : detail::is_optional<M>::value ? Presence::Optional
                                                     : Presence::Required;
    args_.offset = detail::member_offset(member);
    args_.ops = &value_ops<M, C>();
  }
  // Another key that names the same field (a literal: the table keeps a copy).
  FieldBuilder& alias(std::string_view a) {
    if (args_.alias_count == FieldArgs::kMaxAliases) detail::too_many_aliases(args_.key);
    args_.aliases[args_.alias_count++] = a;
    return *this;
  }
  // Missing key or short array: the type's empty value (absent, false, 0,
  // empty text, list or map).
  FieldBuilder& defaulted() {
    args_.presence = Presence::Default;
    return *this;
  }
  FieldBuilder& defaults_to(M v) {
    args_.presence = Presence::Default;
    if (args_.drop) args_.drop(args_.fill_arg);
    args_.fill = &detail::fill_copy<M>;
    args_.fill_arg = new M(std::move(v));
    args_.drop = &detail::drop_copy<M>;
    return *this;
  }
  FieldBuilder& default_with(M (*fn)()) {
    args_.presence = Presence::Default;
    if (args_.drop) args_.drop(args_.fill_arg);
    args_.fill = &detail::fill_call<M>;
    args_.fill_arg = reinterpret_cast<const void*>(fn);
    args_.drop = nullptr;
    return *this;
  }
  FieldBuilder& required() {
    args_.presence = Presence::Required;
    return *this;
  }
  // Writing: leave the member out when pred says so.
  FieldBuilder& skip_if(bool (*pred)(const M&)) {
    args_.skip = &detail::skip_by<M>;
    args_.skip_pred = reinterpret_cast<void (*)()>(pred);
    return *this;
  }
  // Writing: leave out an absent optional, an empty text, list or map, an
  // ungiven patch, or a value equal to the type's empty value.
  FieldBuilder& skip_if_empty() {
    args_.skip = &detail::skip_empty<M>;
    args_.skip_pred = nullptr;
    return *this;
  }
  FieldBuilder& write_only() {
    args_.write_only = true;
    return *this;
  }
  FieldBuilder& read_only() {
    args_.read_only = true;
    return *this;
  }
  const FieldArgs& args() const { return args_; }

 private:
  FieldArgs args_;
};

template <class C = void, class R, class M>
constexpr FieldBuilder<R, M, std::conditional_t<std::is_void_v<C>, Codec<M>, C>> field(std::string_view key,
                                                                                       M R::*member) {
  return {key, member};
}

// A flattened part of record R.
template <class R>
struct FlatField {
  using record_type = R;
  FieldArgs spec;
  const FieldArgs& args() const { return spec; }
};

// The keys that are not the record's own, read into `part` by its reader.
template <class R, class P>
constexpr FlatField<R> flatten(P R::*member) {
  FlatField<R> f;
  f.spec.flatten = true;
  f.spec.offset = detail::member_offset(member);
  f.spec.part = &detail::part_table<P>;
  return f;
}

// The reader and writer of one record, over its erased table (record.cpp).
class RecordTable {
 public:
  // Copies the n fields at `fields`.
  RecordTable(std::string_view name, const FieldArgs* fields, std::size_t n);
  RecordTable(RecordTable&&) noexcept;
  RecordTable(const RecordTable&) = delete;
  ~RecordTable();

  const std::string& name() const { return name_; }
  const std::string& expecting() const { return expecting_; }
  const std::vector<std::string_view>& keys() const { return keys_; }

  bool read_text_into(TextIn& in, void* r) const;
  bool read_value_into(ValueIn& in, const Value& v, void* r) const;
  // Reads the record from members held by a record that flattens it: the
  // members whose key is one of this record's are taken in order, the
  // others left alone.
  bool read_held_into(ValueIn& in, const std::vector<Member>& held, void* r) const;
  Value write_from(const void* r) const;
  // The same text as write_from's value written out, without the value.
  void write_text_from(TextOut& out, const void* r) const;
  // Reads the record from a query string (read_query); false with the
  // failure's sentence in why.
  bool read_query_into(std::string_view query, void* r, std::string& why) const;

 protected:
  void set_deny_unknown() { deny_unknown_ = true; }

 private:
  struct Field;
  // The position in lookup_ of the first entry for key, or -1.
  int find(std::string_view key) const;
  std::string unknown_field(std::string_view key) const;
  template <class Seen>
  bool settle(TextIn* tin, ValueIn* vin, const Seen& seen, void* r) const;
  void set_default(const Field& f, void* r) const;
  void write_field(const Field& f, const void* r, Object& out) const;
  bool read_object(TextIn& in, void* r) const;
  bool read_array(TextIn& in, void* r) const;
  bool read_members(ValueIn& in, const std::vector<Member>& members, void* r, bool held_mode) const;

  std::string name_;
  std::string expecting_;
  std::string length_text_;
  std::vector<Field> all_;
  std::vector<std::size_t> read_;  // indexes into all_ of the fields that are read, in order
  std::vector<std::string_view> keys_;
  std::vector<std::pair<std::string_view, std::size_t>> lookup_;  // key -> position in read_
  int flat_ = -1;
  bool deny_unknown_ = false;
};

template <class R>
class Record : public RecordTable {
 public:
  Record(std::string_view name, const FieldArgs* fields, std::size_t n) : RecordTable(name, fields, n) {}
  Record(Record&&) = default;

  // Keys that are not the record's fail with "unknown field".
  Record&& deny_unknown() && {
    set_deny_unknown();
    return std::move(*this);
  }

  bool read_text(TextIn& in, R& r) const { return read_text_into(in, &r); }
  bool read_value(ValueIn& in, const Value& v, R& r) const { return read_value_into(in, v, &r); }
  bool read_held(ValueIn& in, const std::vector<Member>& held, R& r) const { return read_held_into(in, held, &r); }
  Value write(const R& r) const { return write_from(&r); }
};

template <class R, class... F>
Record<R> record(std::string_view name, const F&... fields) {
  static_assert((std::is_same_v<typename F::record_type, R> && ...),
                "every field of a record's table is a member of that record");
  if constexpr (sizeof...(F) == 0) {
    return Record<R>(name, nullptr, 0);
  } else {
    const FieldArgs specs[] = {fields.args()...};
    return Record<R>(name, specs, sizeof...(F));
  }
}

template <class R>
concept IsRecord = requires {
  { R::json_record() } -> std::convertible_to<const Record<R>&>;
};

template <class R>
  requires IsRecord<R>
struct Codec<R> {
  static bool read(TextIn& in, R& out) { return R::json_record().read_text_into(in, &out); }
  static bool read(ValueIn& in, const Value& v, R& out) { return R::json_record().read_value_into(in, v, &out); }
  static Value write(const R& r) { return R::json_record().write_from(&r); }
  static void write_text(TextOut& out, const R& r) { R::json_record().write_text_from(out, &r); }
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
  static void write_text(TextOut& out, const R& r) { Codec<R>::write_text(out, r); }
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
  static void write_text(TextOut& out, const Type& t) {
    std::visit([&out](const auto& f) { detail::write_text<Codec<std::decay_t<decltype(f)>>>(out, f); }, t);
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
// Declared, with their default codecs, in record_fwd.hpp.

namespace detail {
// Where an entry point reads from: a text (whole, or its first value, then
// *consumed, when given, is set to the bytes read) or a parsed value.
struct Source {
  std::string_view text;
  bool whole = true;
  std::size_t* consumed = nullptr;
  const Value* value = nullptr;  // set: read from this value
  bool (*read_text)(TextIn&, void*) = nullptr;
  bool (*read_value)(ValueIn&, const Value&, void*) = nullptr;
};
// Reads the source into out; on failure hands the error to
// fail(result, error).
void read_source(const Source& src, void* out, void* result, void (*fail)(void*, ReadError&));

template <class T>
void fail_result(void* result, ReadError& e) {
  *static_cast<Result<T, ReadError>*>(result) = std::unexpected<ReadError>(std::move(e));
}

// The one body behind a type's entry points.
template <class T>
[[gnu::noinline]] Result<T, ReadError> read_as(const Source& src) {
  Result<T, ReadError> r;
  read_source(src, &*r, &r, &fail_result<T>);
  return r;
}
}  // namespace detail

template <class T, class C>
Result<T, ReadError> read(std::string_view text) {
  return detail::read_as<T>({text, true, nullptr, nullptr, &detail::OpsOf<T, C>::read_text, nullptr});
}

template <class T, class C>
Result<T, ReadError> read_prefix(std::string_view text, std::size_t* consumed) {
  return detail::read_as<T>({text, false, consumed, nullptr, &detail::OpsOf<T, C>::read_text, nullptr});
}

template <class T>
Result<T> read_query(std::string_view query) {
  Result<T> r;
  std::string why;
  if (!T::json_record().read_query_into(query, &*r, why)) r = fail(std::move(why));
  return r;
}

// A record that may be null: "null" (after whitespace) is absent.
template <class T>
Result<std::optional<T>, ReadError> read_optional(std::string_view text) {
  return read<std::optional<T>>(text);
}

template <class T, class C>
Result<T, ReadError> from_value(const Value& v) {
  return detail::read_as<T>({{}, true, nullptr, &v, nullptr, &detail::OpsOf<T, C>::read_value});
}

template <class T, class C>
Value to_value(const T& t) {
  return C::write(t);
}

template <class T, class C>
void write_json_to(std::string& out, const T& t) {
  TextOut text(out);
  detail::write_text<C>(text, t);
}

// ------------------------------------------------------------------ declaring

namespace detail {
// The type's spelling as the compiler names it in this function's
// signature ("... [with T = rez::config::Brand]" or "[T = rez::config::Brand]").
template <class T>
constexpr std::string_view type_spelling() {
  std::string_view f = __PRETTY_FUNCTION__;
  const std::size_t at = f.find("T = ");
  if (at == std::string_view::npos) return {};
  f.remove_prefix(at + 4);
  return f.substr(0, f.find_first_of(";]"));
}
// The module of `rez::<module>::...`: its second name.
constexpr std::string_view module_of(std::string_view type) {
  if (type.starts_with("rez::")) type.remove_prefix(5);
  return type.substr(0, type.find("::"));
}
template <class T>
const std::string& declared_name_of() {
  return T::json_record().name();
}
template <class T>
bool echo_record(std::string_view text, std::string& out) {
  auto r = json::read<T>(text);
  if (!r) {
    out = r.error().detail();
    return false;
  }
  out.clear();
  json::write_json_to<T>(out, *r);
  return true;
}
template <class T>
bool declare_if_record() {
  if constexpr (IsRecord<T>) {
    constexpr std::string_view type = type_spelling<T>();
    return declare_record({type, module_of(type), &declared_name_of<T>, &echo_record<T>});
  } else {
    return false;
  }
}
// Instantiated by REZ_JSON_RECORD: its start-up value declares the record.
template <class T>
inline const bool declared = declare_if_record<T>();
}  // namespace detail

// ------------------------------------------------------------------ common value types
// Their value operations are compiled once, in record.cpp.

namespace detail {
using MapOfStrings = std::map<std::string, std::string>;
using MapOfValues = std::map<std::string, Value>;
}  // namespace detail

#define REZ_JSON_COMMON_VALUE_TYPES(X)                                                                         \
  X(std::string) X(bool) X(std::uint8_t) X(std::uint16_t) X(std::uint32_t) X(unsigned long)                   \
  X(unsigned long long) X(std::int8_t) X(std::int16_t) X(std::int32_t) X(long) X(long long) X(double)         \
  X(float) X(Flag) X(Value) X(std::optional<std::string>) X(std::optional<bool>) X(std::optional<std::uint8_t>) X(std::optional<std::uint16_t>)      \
  X(std::optional<std::uint32_t>) X(std::optional<unsigned long>) X(std::optional<long>)                      \
  X(std::optional<double>) X(std::optional<Value>) X(std::vector<std::string>) X(std::vector<Value>)          \
  X(std::vector<unsigned long>) X(std::vector<long>) X(std::optional<std::vector<std::string>>)               \
  X(detail::MapOfStrings) X(detail::MapOfValues) X(OrderedMap<std::string>)            \
  X(OrderedMap<Value>) X(std::set<std::string>) X(Patch<std::string>) X(Patch<bool>) X(Patch<unsigned long>)  \
  X(Patch<long>) X(Patch<Value>)

#define REZ_JSON_EXTERN_OPS(M) extern template const ValueOps& value_ops<M, Codec<M>>();
REZ_JSON_COMMON_VALUE_TYPES(REZ_JSON_EXTERN_OPS)
extern template const ValueOps& value_ops<std::uint64_t, Usize>();
#undef REZ_JSON_EXTERN_OPS

}  // namespace rez::json
