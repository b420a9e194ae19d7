/*
 * Reads and writes the five planning keys of an item: start, end, duration, baseline and fields.
 * Input comes either as a parsed object, through from_object, or as text, through read_item; both
 * end in take, which turns a value of the wrong type into an absent one. A baseline object in text
 * has its own reader, because a repeated member must be noticed while reading. The records at the
 * end give the same forgiving rules to the general JSON code, and write_into puts the present
 * fields back into an object.
 */
#include "v2/schedule/fields.hpp"

#include <cmath>

#include "base/json/record.hpp"

namespace rez::schedule {

namespace {

std::optional<std::string> text_or_absent(const json::Value& v) {
  if (const auto* s = v.get_string()) return *s;
  return std::nullopt;
}

std::optional<double> number_or_absent(const json::Value& v) {
  double d;
  if (v.is_number() && v.get_f64(d)) return d;
  return std::nullopt;
}

// A baseline member: a string is taken, null or missing is absent; anything
// else fails the baseline.
bool member(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (const auto* s = v.get_string()) {
    out = *s;
    return true;
  }
  return false;
}

// Each call overwrites its field, so a later value of the wrong type also removes an earlier good
// one: "duration": "3" leaves duration absent, and "fields": [] leaves an empty object. Other keys
// are ignored.
void take(std::string_view key, const json::Value& v, PlanItemFields& f) {
  if (key == "start") f.start = text_or_absent(v);
  else if (key == "end") f.end = text_or_absent(v);
  else if (key == "duration") f.duration = number_or_absent(v);
  else if (key == "baseline") f.baseline = baseline_from_value(v);
  else if (key == "fields") f.fields = v.is_object() ? v.as_object() : json::Object();
}

// The position found here indexes seen in read_item, so the key list, the bound 5 and the size of
// seen must change together.
int key_index(std::string_view k) {
  static constexpr std::string_view keys[] = {"start", "end", "duration", "baseline", "fields"};
  for (int i = 0; i < 5; ++i)
    if (keys[i] == k) return i;
  return -1;
}

// The baseline object read from text, where a repeated member can be seen.
bool read_baseline_object(json::TextIn& in, std::optional<Baseline>& out) {
  // Callers have already peeked the opening brace. Two kinds of failure are kept apart: malformed
  // JSON returns false, while a repeated or mistyped member only clears ok. Reading then goes on
  // to the closing brace, so the text after the baseline can still be read, and the result is true
  // with an absent baseline.
  if (!in.enter()) return false;
  in.eat();
  Baseline b;
  bool ok = true, seen_start = false, seen_end = false, first = true;
  while (true) {
    const int n = in.map_next(first);
    if (n == 0) break;
    std::string key;
    if (n < 0 || !in.string(key) || !in.map_colon()) return false;
    json::Value v;
    if (key == "start" || key == "end") {
      bool& seen = key == "start" ? seen_start : seen_end;
      if (!in.value(v)) return false;
      if (seen) ok = false;
      seen = true;
      // {"start": null} leaves start absent and keeps the baseline; {"start": 5} drops the whole
      // baseline.
      if (!member(v, key == "start" ? b.start : b.end)) ok = false;
    } else if (!in.skip()) {
      return false;
    }
  }
  if (!in.end_map()) return false;
  in.leave();
  out = ok ? std::optional<Baseline>(std::move(b)) : std::nullopt;
  return true;
}

}  // namespace

const json::Record<Baseline>& Baseline::json_record() {
  static const auto r = json::record<Baseline>("Baseline", json::field("start", &Baseline::start).defaulted().skip_if_empty(),
                                               json::field("end", &Baseline::end).defaulted().skip_if_empty());
  return r;
}

std::optional<Baseline> baseline_from_value(const json::Value& v) {
  auto b = json::from_value<Baseline>(v);
  if (!b) return std::nullopt;
  return std::move(*b);
}

PlanItemFields from_object(const json::Object& item) {
  PlanItemFields f;
  for (const auto& [k, v] : item) take(k, v, f);
  return f;
}

// Fields whose keys do not occur keep what out already held, so callers pass a fresh one; after a
// failure it may be partly filled.
bool read_item(json::TextIn& in, PlanItemFields& out) {
  const int c = in.peek_ws();
  if (c != '{') return c == -1 ? in.fail_peek(json::Syntax::EofValue) : in.fail_invalid_type("a plan item object");
  if (!in.enter()) return false;
  in.eat();
  bool seen[5] = {};
  bool first = true;
  while (true) {
    const int n = in.map_next(first);
    if (n == 0) break;
    std::string key;
    if (n < 0 || !in.string(key)) return false;
    const int idx = key_index(key);
    if (idx < 0) {
      if (!in.map_colon() || !in.skip()) return false;
      continue;
    }
    // A repeat of one of the five keys fails the whole item, even if both values are equal or
    // null. Unknown keys were skipped above and may repeat.
    if (seen[idx]) return in.fail_data("duplicate field `" + key + "`");
    seen[idx] = true;
    if (!in.map_colon()) return false;
    // A parsed value would no longer show a repeated member, so an object is read straight from
    // the text; any other value goes on to take.
    if (key == "baseline" && in.peek_ws() == '{') {
      if (!read_baseline_object(in, out.baseline)) {
        in.note_key(key);
        return false;
      }
      continue;
    }
    json::Value v;
    if (!in.value(v)) {
      in.note_key(key);
      return false;
    }
    take(key, v, out);
  }
  if (!in.end_map()) return false;
  in.leave();
  return true;
}

Result<PlanItemFields, json::ReadError> read_item(std::string_view text) {
  json::TextIn in(text);
  PlanItemFields f;
  // The object must also be the end of the text: anything else left after it is an error, although
  // the item itself was read.
  if (!read_item(in, f) || !in.end()) {
    in.fix_position();
    return std::unexpected(in.take_error());
  }
  return f;
}

json::Value to_value(const Baseline& b) { return json::to_value(b); }

// Absent fields are passed over, not removed: a key already in item keeps its old value when the
// field here is absent.
void write_into(const PlanItemFields& f, json::Object& item) {
  if (f.start) item.set("start", *f.start);
  if (f.end) item.set("end", *f.end);
  // JSON has no infinity or NaN, so such a duration is written as an empty value, which
  // number_or_absent reads back as absent.
  if (f.duration) item.set("duration", std::isfinite(*f.duration) ? json::Value(*f.duration) : json::Value());
  if (f.baseline) item.set("baseline", to_value(*f.baseline));
  if (!f.fields.empty()) item.set("fields", json::Value(f.fields));
}

namespace {

// The forgiving readers of the five keys: a value of another type reads as
// absent; only malformed JSON fails.
template <class M, M (*From)(const json::Value&), json::Value (*To)(const M&)>
struct Forgiving {
  // The value is parsed in full before From judges its type, so a wrong type still leaves the
  // input just past the value.
  static bool read(json::TextIn& in, M& out) {
    json::Value v;
    if (!in.value(v)) return false;
    out = From(v);
    return true;
  }
  static bool read(json::ValueIn&, const json::Value& v, M& out) {
    out = From(v);
    return true;
  }
  static json::Value write(const M& m) { return To(m); }
};

json::Value text_value(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }
json::Value duration_value(const std::optional<double>& d) {
  return d && std::isfinite(*d) ? json::Value(*d) : json::Value();
}
json::Value baseline_value(const std::optional<Baseline>& b) { return b ? to_value(*b) : json::Value(); }
json::Object fields_of(const json::Value& v) { return v.is_object() ? v.as_object() : json::Object(); }
json::Value fields_value(const json::Object& o) { return json::Value(o); }

using TextKey = Forgiving<std::optional<std::string>, &text_or_absent, &text_value>;
using DurationKey = Forgiving<std::optional<double>, &number_or_absent, &duration_value>;
using FieldsKey = Forgiving<json::Object, &fields_of, &fields_value>;

// The baseline read from text sees a member given twice (the baseline then
// reads as absent), as read_item does.
struct BaselineKey {
  // Peeking leaves the brace in place for read_baseline_object to take.
  static bool read(json::TextIn& in, std::optional<Baseline>& out) {
    if (in.peek_ws() == '{') return read_baseline_object(in, out);
    json::Value v;
    if (!in.value(v)) return false;
    out = baseline_from_value(v);
    return true;
  }
  // Here the value is already parsed, so the check for repeated members done on text does not
  // apply.
  static bool read(json::ValueIn&, const json::Value& v, std::optional<Baseline>& out) {
    out = baseline_from_value(v);
    return true;
  }
  static json::Value write(const std::optional<Baseline>& b) { return baseline_value(b); }
};

}  // namespace

// The record is a local static, built on the first call and shared by later ones. Its keys are the
// same five that take and key_index know, so a new key has to be added in all three.
const json::Record<PlanItemFields>& PlanItemFields::json_record() {
  using P = PlanItemFields;
  static const auto r = json::record<P>(
      "PlanItemFields", json::field<TextKey>("start", &P::start).defaulted().skip_if_empty(),
      json::field<TextKey>("end", &P::end).defaulted().skip_if_empty(),
      json::field<DurationKey>("duration", &P::duration).defaulted().skip_if_empty(),
      json::field<BaselineKey>("baseline", &P::baseline).defaulted().skip_if_empty(),
      json::field<FieldsKey>("fields", &P::fields).defaulted().skip_if_empty());
  return r;
}

}  // namespace rez::schedule

REZ_JSON_RECORD(rez::schedule::Baseline);
