/*
 * Moves C++ structs to and from JSON by table: a RecordTable turns a key into a field, the field's
 * offset into a member address, and calls that field's ValueOps there. JSON text, a built Value
 * and a query string are read alike: matched keys are marked in a `seen` bitset, then the unseen
 * fields are defaulted or reported missing. Where a record has a flattened member, JSON keys it
 * does not know are held as Values and read into that member last. Failures travel as `false`
 * while the reader keeps the error, and each enclosing level adds its path step on the way out.
 * The scalar and enumeration readers come first, and a locked registry of declared records, with
 * lookup by name, closes the code.
 */
#include "base/json/record.hpp"

#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "base/fault/fault.hpp"
#include "base/text/form.hpp"
#include "base/text/digits.hpp"
#include "base/text/text.hpp"

namespace rez::json::detail {

// Matches the two words exactly, so "True", "1" and an empty value are refused. On failure `out`
// is left untouched and only `why` is set.
bool query_bool(std::string_view v, bool& out, std::string& why) {
  if (v == "true" || v == "false") {
    out = v == "true";
    return true;
  }
  why = "provided string was not `true` or `false`";
  return false;
}

namespace {
constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

// The failure text of digits that are no number of the field's type;
// `past` names a step past the bound.
std::string_view fault_text(text::UnsignedFault f, std::string_view past) {
  switch (f) {
    case text::UnsignedFault::Empty: return kEmptyInteger;
    case text::UnsignedFault::InvalidDigit: return kInvalidDigit;
    case text::UnsignedFault::TooLarge: return past;
  }
  // Reached only by a value outside the three enumerators; the switch has no default, and the
  // function must still return a text.
  return kInvalidDigit;
}

// Takes digits whose sign is already removed. The same TooLarge fault means "too small" on the
// negative side, where the magnitude is what passes the bound, so the caller supplies the text in
// `past`.
bool query_digits(std::string_view digits, std::uint64_t bound, std::uint64_t& out, std::string_view past,
                  std::string& why) {
  if (auto f = text::read_digits(digits, bound, out)) {
    why = fault_text(*f, past);
    return false;
  }
  return true;
}
}  // namespace

bool query_unsigned(std::string_view v, std::uint64_t max, std::uint64_t& out, std::string& why) {
  if (auto f = text::read_unsigned(v, max, out)) {
    why = fault_text(*f, kTooLarge);
    return false;
  }
  return true;
}

bool query_signed(std::string_view v, std::int64_t min, std::int64_t max, std::int64_t& out, std::string& why) {
  // Must come before front(), which is undefined on an empty view.
  if (v.empty()) {
    why = kEmptyInteger;
    return false;
  }
  const bool negative = v.front() == '-';
  if (negative || v.front() == '+') v.remove_prefix(1);
  std::uint64_t n = 0;
  if (negative) {
    // The bound is the magnitude of `min`, reached without negating `min` itself, which would
    // overflow for the lowest 64-bit value. For min = -128: -(-127) is 127, plus 1 is 128.
    const std::uint64_t bound = static_cast<std::uint64_t>(-(min + 1)) + 1;
    if (!query_digits(v, bound, n, kTooSmall, why)) return false;
    // Negates through n - 1, because a magnitude of 2^63 does not fit in int64_t while 2^63 - 1
    // does. For n = 128: -(127) - 1 = -128. Zero is split off since n - 1 would wrap, so "-0"
    // gives 0.
    out = n == 0 ? 0 : -static_cast<std::int64_t>(n - 1) - 1;
  } else {
    if (!query_digits(v, static_cast<std::uint64_t>(max), n, kTooLarge, why)) return false;
    out = static_cast<std::int64_t>(n);
  }
  return true;
}

// Goes through the shortest decimal text that names the float and reads that back as a double, so
// 0.1f becomes 0.1 and not 0.10000000149011612 as a plain cast would give. Infinities and NaN are
// cast directly, as is a float whose conversion fails.
double float_as_double(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  const auto w = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  if (w.ec != std::errc() || std::from_chars(buf, w.ptr, d).ec != std::errc()) return static_cast<double>(f);
  return d;
}

std::string invalid_value_integer(const Number& n, std::string_view expected) {
  return "invalid value: " + found_text(n) + ", expected " + std::string(expected);
}

namespace {
// Expects a U64, or an I64 that is negative; callers rule out F64 and turn non-negative I64 into
// U64 first. Each kind then needs one bound only: for an 8-bit signed field 200 fails against max
// 127 and -200 against min -128, while an unsigned field refuses -1 whatever `min` is.
bool in_range(const Number& n, bool is_signed, std::int64_t min, std::uint64_t max) {
  if (n.kind == Number::Kind::U64) return n.u <= max;
  return is_signed && n.i >= min;
}
}  // namespace

// Looks at the first byte before reading, so that a string, bracket or literal is reported as a
// wrong type and only something that starts like a number reaches number().
bool read_integer(TextIn& in, std::string_view name, bool is_signed, std::int64_t min, std::uint64_t max,
                  Number& out) {
  int c;
  if (!at_value(in, c)) return false;
  if (c != '-' && (c < '0' || c > '9')) return in.fail_invalid_type(name);
  if (!in.number(out)) return false;
  // An F64 is refused by its form and not its value: 1.0, 1e2 and -0 all fail as a wrong type, as
  // does an integer beyond the 64-bit ranges.
  if (out.kind == Number::Kind::F64)
    return in.fail_data_here("invalid type: " + found_text(out) + ", expected " + std::string(name));
  if (!in_range(out, is_signed, min, max)) return in.fail_data_here(invalid_value_integer(out, name));
  return true;
}

// The Value counterpart of read_integer. It has no signedness argument and takes a negative `min`
// to mean a signed field.
bool value_integer(ValueIn& in, const Value& v, std::string_view name, std::int64_t min, std::uint64_t max,
                   Number& out) {
  if (v.kind() == Kind::Uint) {
    out.kind = Number::Kind::U64;
    out.u = v.as_uint();
  } else if (v.kind() == Kind::Int) {
    out.kind = Number::Kind::I64;
    out.i = v.as_int();
  } else {
    return in.fail_type(v, name);
  }
  // A non-negative Int (built in code rather than parsed) counts as unsigned.
  if (out.kind == Number::Kind::I64 && out.i >= 0) {
    // Without this step an Int holding 5 would be refused by an unsigned field, and in a signed
    // one it would be checked against `min` but never against `max`.
    out.kind = Number::Kind::U64;
    out.u = static_cast<std::uint64_t>(out.i);
  }
  if (!in_range(out, min < 0, min, max)) return in.fail(invalid_value_integer(out, name));
  return true;
}

}  // namespace rez::json::detail

namespace rez::json {

// ------------------------------------------------------------------ value side

bool ValueIn::fail(std::string message) {
  // The first failure wins: a later call still returns false but leaves the stored message alone,
  // so an outer level cannot cover up the inner cause.
  if (!failed_) {
    failed_ = true;
    error_.message = std::move(message);
    error_.category = Category::Data;
  }
  return false;
}

// null_text_ is the reader's own wording for a null, which lets the flattened readers below say
// "unit value".
bool ValueIn::fail_type(const Value& found, std::string_view expected) {
  return fail("invalid type: " + found_text(found, null_text_) + ", expected " + std::string(expected));
}

// Steps are pushed as the failure passes outwards, so the path is stored innermost first until
// take_error turns it round.
void ValueIn::note_key(std::string_view k) { error_.path.push_back(Segment{Segment::Kind::Key, std::string(k), 0}); }

void ValueIn::note_index(std::size_t i) { error_.path.push_back(Segment{Segment::Kind::Index, {}, i}); }

void ValueIn::note_variant(std::string_view v) {
  error_.path.push_back(Segment{Segment::Kind::Variant, std::string(v), 0});
}

// Hands the error over with its path outermost first: a failure at `b` inside `a` was noted as b,
// a and leaves as a, b. The reader is reset and can be used again.
ReadError ValueIn::take_error() {
  ReadError e = std::move(error_);
  std::reverse(e.path.begin(), e.path.end());
  error_ = ReadError();
  failed_ = false;
  return e;
}

// ------------------------------------------------------------------ enumerations

std::string WordTable::unknown(std::string_view w) const {
  if (names_.empty()) return "unknown variant `" + std::string(w) + "`, there are no variants";
  return "unknown variant `" + std::string(w) + "`, expected " + one_of(names_);
}

namespace detail {

// Accepts a word in two forms, "w" or {"w": null}, and yields the number the table holds for it.
// Unlike value_word, the object form writes `out` before the null has been checked, so `out` may
// have changed even when the call fails.
bool read_word(TextIn& in, const WordTable& words, std::uint64_t& out) {
  int c = in.peek_ws();
  if (c == '"') {
    std::string_view w;
    if (!in.string(w)) return false;
    const std::uint64_t* e = words.find(w);
    if (!e) return in.fail_data_here(words.unknown(w));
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
    const std::uint64_t* e = words.find(w);
    if (!e) return in.fail_data_here(words.unknown(w));
    out = *e;
    // Copied because `w` may point into the reader's scratch buffer. When the content is of the
    // wrong kind, fail_invalid_type reads that scalar, and a string there could overwrite the word
    // before note_variant uses it.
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
    // Only one member is allowed, so a comma after the null ends up in the ExpectedValue failure
    // just like any other stray byte.
    if (end == -1) return in.fail_here(Syntax::EofObject);
    return in.fail_here(Syntax::ExpectedValue);
  }
  if (c == -1) return in.fail_peek(Syntax::EofValue);
  return in.fail_peek(Syntax::ExpectedValue);
}

// The same two forms as read_word, taken from a built Value. Here `out` is written only once the
// whole form has been accepted.
bool value_word(ValueIn& in, const Value& v, const WordTable& words, std::uint64_t& out) {
  if (const std::string* s = v.get_string()) {
    const std::uint64_t* e = words.find(*s);
    if (!e) return in.fail(words.unknown(*s));
    out = *e;
    return true;
  }
  if (const Object* o = v.get_object()) {
    if (o->size() != 1) return in.fail("invalid value: map, expected map with a single key");
    const auto& [k, content] = o->members()[0];
    const std::uint64_t* e = words.find(k);
    if (!e) return in.fail(words.unknown(k));
    if (!content.is_null()) {
      // Both steps are needed: fail_type stores the message, and note_variant then adds the word
      // to the path so that the failure names the variant whose content was wrong.
      in.fail_type(content, "unit");
      in.note_variant(k);
      return false;
    }
    out = *e;
    return true;
  }
  return in.fail_type(v, "string or map");
}

}  // namespace detail

// ------------------------------------------------------------------ records

namespace {
// Plain address arithmetic with nothing checked: `r` must point to an object of the very type
// whose offsets the table was built from.
template <class F>
void* at(void* r, const F& f) { return static_cast<char*>(r) + f.offset; }
template <class F>
const void* at(const void* r, const F& f) { return static_cast<const char*>(r) + f.offset; }
}  // namespace

// The table's own copy of one field.
struct RecordTable::Field {
  std::string key;
  std::string key_text;  // the key written out after a comma: ,"key":
  std::vector<std::string> aliases;
  // Decides what an absent key means: Required is a failure, Default is filled in by set_default.
  Presence presence = Presence::Required;
  // A flattened member has no key of its own in the input or output; its keys sit among those of
  // the record.
  bool flatten = false;
  // Left out of the read list and the lookup, so its key in the input is treated like an unknown
  // one.
  bool write_only = false;
  // Passed over by both writers but read as usual.
  bool read_only = false;
  std::size_t offset = 0;
  const ValueOps* ops = nullptr;
  // Writes the default into the member, given fill_arg; when null, the member is cleared through
  // its ops instead.
  void (*fill)(void*, const void*) = nullptr;
  std::shared_ptr<const void> fill_arg;
  // Given the member and skip_pred, returns true to leave the field out of the output. The
  // predicate travels as a bare function pointer that `skip` has to cast back to its real type.
  bool (*skip)(const void*, void (*)()) = nullptr;
  void (*skip_pred)() = nullptr;
  // Gives the table of a flattened record. Null means that the flattened member collects the other
  // keys through its own ops.
  const RecordTable& (*part)() = nullptr;
};

namespace {
// The held keys into a record's flattened member: its part's reader, or,
// for the other keys (json::other_keys), the member's own reader of one
// object in which a repeated key keeps its first place and its last value.
template <class F>
bool read_flat(ValueIn& in, const std::vector<Member>& held, const F& f, void* r) {
  // The part sees every held key and picks out its own; those it does not know are passed over,
  // not reported.
  if (f.part) return f.part().read_held_into(in, held, at(r, f));
  Object rest;
  rest.members().reserve(held.size());
  for (const auto& [k, v] : held) rest.set(k, v);
  return f.ops->read_value(in, Value(std::move(rest)), at(r, f));
}
}  // namespace

namespace detail {

void too_many_aliases(std::string_view key) {
  const std::string why =
      "record field `" + std::string(key) + "` has more than " + std::to_string(FieldArgs::kMaxAliases) + " aliases";
  fault::assertion_failed("alias_count < kMaxAliases", __FILE__, __LINE__, why.c_str());
}

// Reads from the Value when there is one, otherwise from the text. The caller's result type stays
// unknown here: `fail` receives the error and stores it into `result`.
void read_source(const Source& src, void* out, void* result, void (*fail)(void*, ReadError&)) {
  if (src.value) {
    ValueIn in;
    if (!src.read_value(in, *src.value, out)) {
      ReadError e = in.take_error();
      fail(result, e);
    }
    return;
  }
  TextIn in(src.text);
  // With `whole` set, anything but whitespace after the value is a failure. Otherwise the rest of
  // the text is left alone, and `consumed` tells where reading stopped: 7 for {"a":1} followed by
  // more text. It is not written on failure.
  if (!src.read_text(in, out) || (src.whole && !in.end())) {
    ReadError e = in.take_error();
    fail(result, e);
    return;
  }
  if (src.consumed) *src.consumed = in.index();
}

}  // namespace detail

// Defaulted here and not at the declaration because both need Field to be a complete type. Moving
// a vector hands over its buffer, so key views into the fields' strings survive the move.
RecordTable::RecordTable(RecordTable&&) noexcept = default;
RecordTable::~RecordTable() = default;

RecordTable::RecordTable(std::string_view name, const FieldArgs* fields, std::size_t n) : name_(name) {
  all_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const FieldArgs& a = fields[i];
    Field& f = all_.emplace_back();
    f.key = std::string(a.key);
    f.key_text = ',';
    quote_to(f.key_text, f.key);
    f.key_text += ':';
    for (std::size_t k = 0; k < a.alias_count; ++k) f.aliases.emplace_back(a.aliases[k]);
    f.presence = a.presence;
    f.flatten = a.flatten;
    f.write_only = a.write_only;
    f.read_only = a.read_only;
    f.offset = a.offset;
    f.ops = a.ops;
    f.fill = a.fill;
    // With a `drop` the table shares ownership of the argument and drops it at the end. Without
    // one, the aliasing constructor with an empty owner merely carries the pointer, so the
    // argument must outlive the table.
    if (a.drop) f.fill_arg = std::shared_ptr<const void>(a.fill_arg, a.drop);
    else f.fill_arg = std::shared_ptr<const void>(std::shared_ptr<const void>(), a.fill_arg);
    f.skip = a.skip;
    f.skip_pred = a.skip_pred;
    f.part = a.part;
  }
  expecting_ = "struct " + name_;
  // A second pass, because keys_ holds views into the strings of all_; they may only be taken once
  // no further field can move those strings.
  for (std::size_t i = 0; i < all_.size(); ++i) {
    const auto& f = all_[i];
    if (f.flatten) {
      // An index into all_, not into read_. One flattened member is kept: a later one would
      // replace it.
      flat_ = static_cast<int>(i);
      continue;
    }
    if (f.write_only) continue;
    read_.push_back(i);
    std::vector<std::string_view> ks{f.key};
    for (const auto& a : f.aliases) ks.push_back(a);
    // Sorts the spellings within one field, which sets their order in the "expected one of"
    // message; the fields themselves keep table order.
    std::sort(ks.begin(), ks.end());
    for (auto k : ks) {
      keys_.push_back(k);
      // Each spelling leads to the same slot in read_. A first field `b` with alias `a` gives a ->
      // 0 and b -> 0, so an input that holds both counts as a duplicate.
      lookup_.push_back({k, read_.size() - 1});
    }
  }
  const std::size_t count = read_.size();
  // Which keys were seen is kept in a fixed bitset.
  REZ_ASSERT(count <= 256, "a record table has more than 256 keys and aliases");
  length_text_ = expecting_ + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

// Reads an object by key or an array by position. A record with a flattened member takes objects
// only, since its collected keys have no position.
bool RecordTable::read_text_into(TextIn& in, void* r) const {
  int c;
  if (!detail::at_value(in, c)) return false;
  bool ok, ended;
  if (c == '{') {
    if (!in.enter()) return false;
    in.eat();
    ok = read_object(in, r);
    in.leave();
    // Called even after a failed read. With an error already held it only moves past whitespace,
    // which settles where fix_position will place an error that has no position yet.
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
    // Missing, duplicate and unknown field failures are raised without a position and get it here.
    // A nested record has already passed through this step, so its position is kept.
    in.fix_position();
    return false;
  }
  return true;
}

bool RecordTable::read_value_into(ValueIn& in, const Value& v, void* r) const {
  if (const Object* o = v.get_object()) return read_members(in, o->members(), r, false);
  const Array* a = v.get_array();
  if (!a || flat_ >= 0) return in.fail_type(v, expecting_);
  for (std::size_t i = 0; i < read_.size(); ++i) {
    const auto& f = all_[read_[i]];
    if (i >= a->size()) {
      // Only a Default field may be absent from the end of the array. With two required fields,
      // [1] fails at i = 1 with "invalid length 1", followed by the expected count.
      if (f.presence == Presence::Default) {
        set_default(f, r);
        continue;
      }
      return in.fail("invalid length " + std::to_string(i) + ", expected " + length_text_);
    }
    if (!f.ops->read_value(in, (*a)[i], at(r, f))) {
      in.note_index(i);
      return false;
    }
  }
  // Checked after the fields have been read, so `r` is already filled when a surplus element is
  // reported.
  if (a->size() > read_.size())
    return in.fail("invalid length " + std::to_string(a->size()) + ", expected fewer elements in array");
  return true;
}

// Entry for a record that is flattened into another: `held` also contains keys that are not its
// own, hence the final `true`.
bool RecordTable::read_held_into(ValueIn& in, const std::vector<Member>& held, void* r) const {
  return read_members(in, held, r, true);
}

void RecordTable::write_field(const Field& f, const void* r, Object& out) const {
  const void* m = at(r, f);
  if (f.flatten) {
    Value v = f.part ? f.part().write_from(m) : f.ops->write(m);
    // The member's entries are merged with set, so a key already written keeps its place and takes
    // the new value. A flattened value that is no object, such as null, adds nothing.
    if (Object* o = v.get_object())
      for (auto& member : *o) out.set(std::move(member.first), std::move(member.second));
    return;
  }
  // Not reached for a flattened member, whose skip predicate is therefore never asked.
  if (f.skip && f.skip(m, f.skip_pred)) return;
  out.push_back(f.key, f.ops->write(m));
}

Value RecordTable::write_from(const void* r) const {
  Object o;
  o.members().reserve(all_.size());
  for (const auto& f : all_) {
    if (f.read_only) continue;
    write_field(f, r, o);
  }
  return Value(std::move(o));
}

void RecordTable::write_text_from(TextOut& out, const void* r) const {
  // A flattened part's keys replace the record's own in place: that merge
  // is the value's to make.
  if (flat_ >= 0) {
    out.value(write_from(r));
    return;
  }
  out.put('{');
  bool first = true;
  for (const auto& f : all_) {
    if (f.read_only) continue;
    const void* m = at(r, f);
    if (f.skip && f.skip(m, f.skip_pred)) continue;
    // key_text starts with a comma, and substr(1) drops it for the first field actually written:
    // ,"a": becomes "a":. Since `first` changes only after the skip test, a skipped leading field
    // leaves no stray comma.
    out.put(std::string_view(f.key_text).substr(first ? 1 : 0));
    first = false;
    f.ops->write_text(out, m);
  }
  out.put('}');
}

// A linear scan that compares length and first byte before the whole key; the n == 0 test keeps
// k[0] off an empty key. The result is an index into lookup_, whose second part is the slot in
// read_, and -1 means unknown.
inline int RecordTable::find(std::string_view key) const {
  const std::size_t n = key.size();
  for (std::size_t i = 0; i < lookup_.size(); ++i) {
    const std::string_view k = lookup_[i].first;
    if (k.size() == n && (n == 0 || k[0] == key[0]) && k == key) return static_cast<int>(i);
  }
  return -1;
}

std::string RecordTable::unknown_field(std::string_view key) const {
  if (keys_.empty()) return "unknown field `" + std::string(key) + "`, there are no fields";
  return "unknown field `" + std::string(key) + "`, expected " + one_of(keys_);
}

void RecordTable::set_default(const Field& f, void* r) const {
  if (f.fill) f.fill(at(r, f), f.fill_arg.get());
  else f.ops->clear(at(r, f));
}

// Fills the record from form-encoded pairs. Names are decoded before the lookup, and both buffers
// are reused from pair to pair. Unknown names are ignored even when the table denies them in JSON,
// and a flattened member is not touched.
bool RecordTable::read_query_into(std::string_view query, void* r, std::string& why) const {
  std::bitset<256> seen;
  std::string name, value;
  bool ok = true;
  text::for_each_form_field(query, [&](const text::FormField& pair) {
    text::form_decode_into(pair.name, name);
    const int pos = find(name);
    if (pos < 0) return true;  // not a key of the record: its value is never looked at
    const std::size_t idx = lookup_[static_cast<std::size_t>(pos)].second;
    const auto& f = all_[read_[idx]];
    // Tested by slot and not by spelling, so a key and its alias together are a duplicate,
    // reported under the main key.
    if (seen[idx]) {
      why = "duplicate field `" + f.key + "`";
      return ok = false;
    }
    seen[idx] = true;
    if (!f.ops->read_query) {
      why = "field `" + f.key + "` cannot be given in a query string";
      return ok = false;
    }
    text::form_decode_into(pair.value, value);
    // The answer is also stored in `ok`, the only way the outcome reaches the code after the walk.
    return ok = f.ops->read_query(value, at(r, f), why);
  });
  if (!ok) return false;
  for (std::size_t i = 0; i < read_.size(); ++i) {
    if (seen[i]) continue;
    const auto& f = all_[read_[i]];
    if (f.presence == Presence::Required) {
      why = "missing field `" + f.key + "`";
      return false;
    }
    set_default(f, r);
  }
  return true;
}

// Runs after all keys have been read: reports the first unseen Required field in table order and
// fills the others. Exactly one of `tin` and `vin` must be non-null, as it is the one that
// receives the failure.
template <class Seen>
bool RecordTable::settle(TextIn* tin, ValueIn* vin, const Seen& seen, void* r) const {
  for (std::size_t i = 0; i < read_.size(); ++i) {
    if (seen[i]) continue;
    const auto& f = all_[read_[i]];
    if (f.presence == Presence::Required) {
      std::string msg = "missing field `" + f.key + "`";
      return tin ? tin->fail_data(std::move(msg)) : vin->fail(std::move(msg));
    }
    set_default(f, r);
  }
  return true;
}

bool RecordTable::read_object(TextIn& in, void* r) const {
  std::bitset<256> seen;
  std::vector<Member> held;
  bool first = true;
  while (true) {
    std::string_view key;
    const int n = in.map_key(first, key);
    if (n == 0) break;
    if (n < 0) return false;
    const int pos = find(key);
    if (pos >= 0) {
      // The table's own spelling of the key names it on a failure: the
      // key's text may be a scratch buffer that reading the value reuses.
      const auto& [mk, idx] = lookup_[static_cast<std::size_t>(pos)];
      const auto& f = all_[read_[idx]];
      if (seen[idx]) return in.fail_data("duplicate field `" + f.key + "`");
      seen[idx] = true;
      if (!in.map_colon() || !f.ops->read_text(in, at(r, f))) {
        in.note_key(mk);
        return false;
      }
    } else if (flat_ >= 0) {
      // The key is copied because reading the value may reuse the scratch buffer. Repeated keys
      // are all kept in input order, which leaves it to the flattened reader to refuse or merge
      // them.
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
  // Comes before the flattened member, so a missing field of the record itself is reported ahead
  // of a failure inside that member.
  if (!settle(&in, nullptr, seen, r)) return false;
  if (flat_ >= 0) {
    // The held members are Values and need a reader of their own. Only its message is passed on,
    // so path steps noted inside the flattened member are dropped.
    ValueIn vin("unit value");
    if (!read_flat(vin, held, all_[static_cast<std::size_t>(flat_)], r)) return in.fail_data(vin.take_error().message);
  }
  return true;
}

// Reads elements in the order of read_. Once the end is seen, seq_next is not asked again and the
// remaining fields must be Default. Surplus elements are not looked at here; end_seq in
// read_text_into fails on them.
bool RecordTable::read_array(TextIn& in, void* r) const {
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
        set_default(f, r);
        continue;
      }
      return in.fail_data("invalid length " + std::to_string(i) + ", expected " + length_text_);
    }
    if (!f.ops->read_text(in, at(r, f))) {
      in.note_index(i);
      return false;
    }
  }
  return true;
}

// Object reading for built Values, shared by a record read directly and, with held_mode, by a part
// reading the keys its enclosing record did not match.
bool RecordTable::read_members(ValueIn& in, const std::vector<Member>& members, void* r, bool held_mode) const {
  std::bitset<256> seen;
  std::vector<Member> held;
  for (const auto& [k, v] : members) {
    const int pos = find(k);
    if (pos >= 0) {
      const std::size_t idx = lookup_[static_cast<std::size_t>(pos)].second;
      const auto& f = all_[read_[idx]];
      if (seen[idx]) return in.fail("duplicate field `" + f.key + "`");
      seen[idx] = true;
      if (!f.ops->read_value(in, v, at(r, f))) {
        in.note_key(k);
        return false;
      }
    } else if (flat_ >= 0 && (!held_mode || !all_[static_cast<std::size_t>(flat_)].part)) {
      held.emplace_back(k, v);
    } else if (held_mode) {
      // In held mode an unknown key may belong to something else in the enclosing record, so it is
      // passed over even when this table denies unknown fields.
      continue;
    } else if (deny_unknown_) {
      in.fail(unknown_field(k));
      in.note_key(k);
      return false;
    }
  }
  if (!settle(nullptr, &in, seen, r)) return false;
  if (flat_ >= 0 && (!held_mode || !all_[static_cast<std::size_t>(flat_)].part)) {
    ValueIn vin("unit value");
    if (!read_flat(vin, held, all_[static_cast<std::size_t>(flat_)], r)) return in.fail(vin.take_error().message);
  }
  return true;
}

// ------------------------------------------------------------------ common value types

#define REZ_JSON_OPS(M) template const ValueOps& value_ops<M, Codec<M>>();
// Instantiates the ops of each listed type here with its usual Codec. uint64_t gets a second set
// through Usize, distinct because the codec is part of the template arguments.
REZ_JSON_COMMON_VALUE_TYPES(REZ_JSON_OPS)
template const ValueOps& value_ops<std::uint64_t, Usize>();
#undef REZ_JSON_OPS

}  // namespace rez::json

namespace rez::json {

// Trims, lowers ASCII letters and accepts four words, so " Yes " is true while "off", "2" and an
// empty text are false.
bool flag_value(std::string_view text) {
  const std::string_view t = text::trim(text);
  // Keeps the copy below within `low`; nothing is lost, as the longest accepted word, "true", has
  // four letters.
  if (t.size() > 4) return false;
  char low[4];
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    low[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  const std::string_view w(low, t.size());
  return w == "1" || w == "on" || w == "yes" || w == "true";
}

}  // namespace rez::json

// ------------------------------------------------------------------ declared records

namespace rez::json {
namespace {
struct Declared {
  std::mutex lock;
  std::vector<DeclaredRecord> records;
};
// A function-local static is built on first use, so a declaration made while other globals are
// still being initialised finds the registry ready.
Declared& declared() {
  static Declared d;
  return d;
}
}  // namespace

bool declare_record(const DeclaredRecord& record) {
  Declared& d = declared();
  std::lock_guard<std::mutex> hold(d.lock);
  d.records.push_back(record);
  return true;
}

// Copies the list under the lock and sorts the copy after releasing it. Ordering by name, module
// and type makes the result independent of the order in which records were declared.
std::vector<DeclaredRecord> declared_records() {
  std::vector<DeclaredRecord> out;
  {
    Declared& d = declared();
    std::lock_guard<std::mutex> hold(d.lock);
    out = d.records;
  }
  std::stable_sort(out.begin(), out.end(), [](const DeclaredRecord& a, const DeclaredRecord& b) {
    if (a.name() != b.name()) return a.name() < b.name();
    if (a.module != b.module) return a.module < b.module;
    return a.type < b.type;
  });
  return out;
}

namespace {
std::string module_name(const DeclaredRecord& r) { return std::string(r.module) + "::" + r.name(); }
// The C++ type without the "(anonymous namespace)::" a file's own types carry.
std::string type_name(const DeclaredRecord& r) {
  std::string t(r.type);
  static constexpr std::string_view kAnon = "(anonymous namespace)::";
  // Searches again from the start after each removal, so nested template arguments lose the prefix
  // as well.
  for (std::size_t at; (at = t.find(kAnon)) != std::string::npos;) t.erase(at, kAnon.size());
  return t;
}
}  // namespace

// Where one module declares a name twice, each is named by its C++ type.
std::string declared_name(const DeclaredRecord& record) {
  // Finds the shortest name that tells the record apart: its own name if unique, module::name if
  // another module uses it too, the C++ type if its own module does. Entries with an equal `type`
  // count as the record itself.
  bool other_module = false, same_module = false;
  for (const DeclaredRecord& other : declared_records()) {
    if (other.type == record.type || other.name() != record.name()) continue;
    (other.module == record.module ? same_module : other_module) = true;
  }
  // Two records of one name in one module are told apart by their C++ types.
  if (same_module) return type_name(record);
  if (other_module) return module_name(record);
  return record.name();
}

Result<DeclaredRecord> find_declared(std::string_view name) {
  // A record's own name may hold "::" (a variant's "ProjectIcon::Lucide"), so
  // a name is taken whole first, then as `<module>::<name>`, then as the C++ type.
  std::vector<DeclaredRecord> found;
  for (const DeclaredRecord& r : declared_records())
    if (r.name() == name || module_name(r) == name) found.push_back(r);
  // Types are tried only when no name matched, so a type that happens to read like another
  // record's name cannot make the lookup ambiguous.
  if (found.empty())
    for (const DeclaredRecord& r : declared_records())
      if (type_name(r) == name) found.push_back(r);
  if (found.empty()) return fail("no record is named " + std::string(name));
  // The failure lists each candidate by declared_name, which gives the longer spellings to ask for
  // instead.
  if (found.size() > 1) {
    std::string names;
    for (const DeclaredRecord& r : found) {
      if (!names.empty()) names += ", ";
      names += declared_name(r);
    }
    return fail("several records are named " + std::string(name) + ": " + names);
  }
  return found.front();
}

}  // namespace rez::json
