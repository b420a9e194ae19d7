#pragma once
// What a header needs to declare a record, and what a caller needs to read
// and write one, without the record layer's templates (record.hpp).
//
// The header of a record declares its table:
//
//   #include "base/json/record_fwd.hpp"
//   struct DaemonInfo {
//     std::uint32_t pid = 0;
//     std::optional<std::string> root;
//     static const json::Record<DaemonInfo>& json_record();
//   };
//
// and one .cpp file defines it, then instantiates the record's entry points
// once, at file scope:
//
//   #include "base/json/record.hpp"
//   const json::Record<DaemonInfo>& DaemonInfo::json_record() {
//     static const auto r = json::record<DaemonInfo>("DaemonInfo",
//         json::field("pid", &DaemonInfo::pid), json::field("root", &DaemonInfo::root));
//     return r;
//   }
//   REZ_JSON_RECORD(rez::daemon::DaemonInfo);
//
// Callers include this header only: json::read<DaemonInfo>(text),
// json::read_prefix, json::from_value, json::to_value and json::to_json
// link to those instantiations, so no caller compiles the reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/result/result.hpp"

namespace rez::json {

class TextIn;
class ValueIn;
class RecordTable;
template <class R>
class Record;
template <class E>
class Words;
template <class T, class Enable = void>
struct Codec;  // read(TextIn&, T&), read(ValueIn&, const Value&, T&), write(const T&)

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

// A lenient yes/no read from a query string: true when the value, trimmed
// of white space and lower-cased, is "1", "on", "yes" or "true"; any other
// value (the empty one too) is false. Written to JSON as a boolean.
struct Flag {
  bool on = false;
  constexpr Flag() = default;
  constexpr Flag(bool b) : on(b) {}
  constexpr explicit operator bool() const { return on; }
  bool operator==(const Flag&) const = default;
};
// The rule of Flag on one value.
bool flag_value(std::string_view text);

// ------------------------------------------------------------------ entries
// Defined in record.hpp; a record's own .cpp instantiates them for it
// (REZ_JSON_RECORD).

// The whole text: only whitespace may follow the value.
template <class T, class C = Codec<T>>
Result<T, ReadError> read(std::string_view text);

// The first value only: what follows it is not looked at (request bodies).
// *consumed, when given, is set to the bytes read.
template <class T, class C = Codec<T>>
Result<T, ReadError> read_prefix(std::string_view text, std::size_t* consumed = nullptr);

// From an already parsed value: a repeated key cannot occur, errors carry no
// position.
template <class T, class C = Codec<T>>
Result<T, ReadError> from_value(const Value& v);

template <class T, class C = Codec<T>>
Value to_value(const T& t);

// Appends the compact text of t to out, written straight from the record
// (the same text as write(to_value(t))).
template <class T, class C = Codec<T>>
void write_json_to(std::string& out, const T& t);

// A query record from a query string (the text after '?', possibly empty):
// the fields by their keys, in the record's declared types (text, strict
// boolean, Flag, unsigned and signed integers, optionals of them); keys the
// record does not name are passed over. The failure is the refusal's text:
// "duplicate field `k`", "missing field `k`", or the type's own sentence
// (the Error's message).
// A query record's .cpp instantiates it with REZ_QUERY_RECORD.
template <class T>
Result<T> read_query(std::string_view query);

template <class T>
std::string to_json(const T& t) {
  std::string out;
  json::write_json_to<T>(out, t);
  return out;
}

template <class T>
std::string to_json_pretty(const T& t) {
  return write_pretty(json::to_value<T>(t));
}

// ------------------------------------------------------------------ declared records
// Every record whose entry points a linked object instantiates
// (REZ_JSON_RECORD) is declared here at start-up, for the developers' tools
// to read and write any record by its name.
struct DeclaredRecord {
  std::string_view type;  // the C++ type, as `rez::<module>::<Type>`
  std::string_view module;
  const std::string& (*name)();  // the record's own name, the one its messages use
  // The whole text read as the record, then written back compact into out;
  // false with the reader's message in out.
  bool (*echo)(std::string_view text, std::string& out);
};
// Adds one; what a record's REZ_JSON_RECORD does for it. Returns true.
bool declare_record(const DeclaredRecord& record);
// The declared records, ordered by name, then by module.
std::vector<DeclaredRecord> declared_records();
// A name as `rezdev form` takes it: the record's name where one module
// declares it, else `<module>::<name>` (which is taken in either case).
std::string declared_name(const DeclaredRecord& record);
// The record a name gives, or the sentence saying why none does.
Result<DeclaredRecord> find_declared(std::string_view name);

}  // namespace rez::json

// The entry points of record T, instantiated once in the .cpp file that
// defines its table (after including record.hpp), at file scope.
#define REZ_JSON_RECORD(T)                                                                                      \
  template ::rez::Result<T, ::rez::json::ReadError> rez::json::read<T, ::rez::json::Codec<T>>(std::string_view); \
  template ::rez::Result<T, ::rez::json::ReadError> rez::json::read_prefix<T, ::rez::json::Codec<T>>(          \
      std::string_view, std::size_t*);                                                                        \
  template ::rez::Result<T, ::rez::json::ReadError> rez::json::from_value<T, ::rez::json::Codec<T>>(           \
      const ::rez::json::Value&);                                                                             \
  template ::rez::json::Value rez::json::to_value<T, ::rez::json::Codec<T>>(const T&);                          \
  template void rez::json::write_json_to<T, ::rez::json::Codec<T>>(std::string&, const T&);                   \
  template const bool rez::json::detail::declared<T>

// A query record's entry points: its JSON ones and read_query.
#define REZ_QUERY_RECORD(T) \
  REZ_JSON_RECORD(T);       \
  template ::rez::Result<T> rez::json::read_query<T>(std::string_view)
