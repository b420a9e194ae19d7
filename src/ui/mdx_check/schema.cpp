// The schema check of prop values, and how values, numbers and addresses
// are written inside messages.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "ui/mdx_check/props.hpp"

namespace rez::mdx_check {

namespace {

bool squash_blank(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

// A schema member that is a whole number of the non-negative form.
std::optional<std::uint64_t> count_member(const json::Object& schema, std::string_view key) {
  const json::Value* v = schema.find(key);
  std::uint64_t n = 0;
  // A missing member and one of another form both give nothing, and the callers then skip that
  // limit instead of failing the value.
  if (v == nullptr || !v->is_integer() || !v->get_u64(n)) return std::nullopt;
  return n;
}

std::optional<double> number_member(const json::Object& schema, std::string_view key) {
  const json::Value* v = schema.find(key);
  double x = 0;
  if (v == nullptr || !v->get_f64(x)) return std::nullopt;
  return x;
}

// "a", "a or b", "a, b or c".
std::string either_words(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? " or " : ", ";
    out += words[i];
  }
  return out;
}

std::optional<SchemaFailure> fail(std::string_view path, std::string message,
                                  std::optional<std::string> fix = std::nullopt) {
  return SchemaFailure{std::string(path), std::move(message), std::move(fix), false};
}

std::string got(const std::string& expected, const std::string& actual) {
  return "must be " + expected + " (got " + actual + ")";
}

bool type_holds(std::string_view type, const json::Value& value) {
  if (type == "null") return value.is_null();
  if (type == "boolean") return value.is_bool();
  if (type == "number") return value.is_number();
  if (type == "integer") {
    if (value.is_integer()) return true;
    double x = 0;
    // A float without a fraction is a whole number too: 3.0 passes and 3.5 does not. The isfinite
    // test is needed because trunc leaves infinity unchanged, so it would compare equal.
    return value.is_float() && value.get_f64(x) && std::isfinite(x) && std::trunc(x) == x;
  }
  if (type == "string") return value.is_string();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  return true;
}

bool known_type(std::string_view type) {
  return type == "null" || type == "boolean" || type == "number" || type == "integer" || type == "string" ||
         type == "array" || type == "object";
}

std::string member_path(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string out(path);
  out += '.';
  out += name;
  return out;
}

std::optional<SchemaFailure> check_list_value(const json::Object& schema, const json::Array& list, std::string_view path) {
  if (auto min = count_member(schema, "minItems"); min && list.size() < *min)
    return fail(path, "needs at least " + std::to_string(*min) + " items");
  if (auto max = count_member(schema, "maxItems"); max && list.size() > *max)
    return fail(path, "takes at most " + std::to_string(*max) + " items");
  const json::Value* items = schema.find("items");
  if (items == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Extends the path by the index from 0: under `rows` the third item is `rows[2]`, and its
    // member `name` becomes `rows[2].name`. The first failing item ends the check.
    std::string at(path);
    at += '[';
    at += std::to_string(i);
    at += ']';
    if (auto f = check_schema(*items, list[i], at)) return f;
  }
  return std::nullopt;
}

std::optional<SchemaFailure> check_number_value(const json::Object& schema, const json::Value& value,
                                          std::string_view path) {
  double x = 0;
  value.get_f64(x);
  if (auto min = number_member(schema, "minimum"); min && x < *min)
    return fail(path, "must be at least " + number_text(*min));
  if (auto max = number_member(schema, "maximum"); max && x > *max)
    return fail(path, "must be at most " + number_text(*max));
  return std::nullopt;
}

std::optional<SchemaFailure> check_text_value(const json::Object& schema, const json::Value& value,
                                        std::string_view path) {
  const std::string& s = value.as_string();
  // Limits count characters, not bytes: "é" written as one two-byte character has length 1.
  std::size_t length = text::char_count(s);
  if (auto min = count_member(schema, "minLength"); min && length < *min)
    return fail(path, "must be at least " + std::to_string(*min) + " characters long");
  if (auto max = count_member(schema, "maxLength"); max && length > *max)
    return fail(path, "must be at most " + std::to_string(*max) + " characters long");
  const json::Value* url = schema.find("x-rez-url");
  // Only a literal true switches the address test on. The failure is built by hand because fail
  // leaves the address mark false.
  if (url != nullptr && url->is_bool() && url->as_bool() && !address_allowed(address_kind(s))) {
    SchemaFailure f{std::string(path),
                    ticked(show_value(value)) +
                        " is not an allowed address; use https:, mailto: or a project-relative path",
                    address_fix(s), true};
    return f;
  }
  return std::nullopt;
}

std::optional<SchemaFailure> check_object_value(const json::Object& schema, const json::Object& object,
                                          std::string_view path) {
  const json::Value* props_v = schema.find("properties");
  const json::Value* required = schema.find("required");
  const json::Value* additional = schema.find("additionalProperties");
  if (props_v == nullptr && required == nullptr && additional == nullptr) return std::nullopt;
  // Static so that the reference below still has an object to point to when the schema has no
  // usable `properties`.
  static const json::Object kNone;
  const json::Object& props = props_v != nullptr && props_v->is_object() ? props_v->as_object() : kNone;
  // Only a literal false closes the object. With the member missing or of another form, a name
  // outside `properties` is accepted without a check of its value.
  bool closed = additional != nullptr && additional->is_bool() && !additional->as_bool();
  // Members go first and `required` after them. In a closed object that has `titel` where `title`
  // is needed, the unknown name is reported, not the missing one.
  for (const auto& [name, member] : object) {
    if (const json::Value* sub = props.find(name)) {
      if (auto f = check_schema(*sub, member, member_path(path, name))) return f;
    } else if (closed) {
      std::vector<std::string> names;
      names.reserve(props.size());
      for (const auto& p : props) names.push_back(p.first);
      std::optional<std::string> fix;
      if (auto candidate = did_you_mean(name, names)) fix = "did you mean " + ticked(*candidate) + "?";
      return fail(path, "has no " + ticked(name), std::move(fix));
    }
  }
  if (required != nullptr && required->is_array()) {
    for (const json::Value& r : required->as_array()) {
      const std::string* name = r.get_string();
      if (name != nullptr && !object.contains(*name)) return fail(path, "needs " + ticked(*name));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string value_word(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "a boolean";
    case json::Kind::Int:
    case json::Kind::Uint:
    case json::Kind::Float: return "a number";
    case json::Kind::String: return "a string";
    case json::Kind::Array: return "a list";
    case json::Kind::Object: return "an object";
  }
  return "null";
}

// Describes a schema by its `type` alone; const, enum and limits do not show. A missing, non-text
// or unfamiliar type gives the general wording.
std::string type_word(const json::Value& schema) {
  const json::Value* type = schema.find("type");
  const std::string* t = type != nullptr ? type->get_string() : nullptr;
  if (t == nullptr) return "a matching value";
  if (*t == "array") return "a list";
  if (*t == "string") return "a string";
  if (*t == "number") return "a number";
  if (*t == "object") return "an object";
  if (*t == "integer") return "a whole number";
  if (*t == "boolean") return "true or false";
  if (*t == "null") return "null";
  return "a matching value";
}

// Returns the first failure, testing anyOf, const, enum, type and then the limits for the value's
// kind. Lists and objects call back in for what they hold, with the path lengthened, so the
// recursion goes down the value; anyOf stays on the same value and goes down the schema instead.
std::optional<SchemaFailure> check_schema(const json::Value& schema, const json::Value& value,
                                          std::string_view path) {
  const json::Object* s = schema.get_object();
  if (s == nullptr) return std::nullopt;

  // An anyOf decides alone: the first alternative that accepts the value ends the check, and
  // members beside it are not read. The alternatives' own failures are dropped; for a string or
  // list type, a number gives "must be a string or a list (got a number)".
  if (const json::Value* any = s->find("anyOf"); any != nullptr && any->is_array()) {
    std::vector<std::string> words;
    for (const json::Value& alt : any->as_array()) {
      if (!check_schema(alt, value, path)) return std::nullopt;
      words.push_back(type_word(alt));
    }
    return fail(path, got(either_words(words), value_word(value)));
  }

  if (const json::Value* c = s->find("const"); c != nullptr && !(*c == value))
    return fail(path, got(ticked(show_value(*c)), ticked(show_value(value))));

  if (const json::Value* e = s->find("enum"); e != nullptr && e->is_array()) {
    bool found = false;
    for (const json::Value& entry : e->as_array())
      if (entry == value) {
        found = true;
        break;
      }
    if (!found) {
      std::vector<std::string> shown;
      std::string entries;
      for (const json::Value& entry : e->as_array()) {
        shown.push_back(show_value(entry));
        if (!entries.empty()) entries += ", ";
        entries += ticked(shown.back());
      }
      std::optional<std::string> fix;
      if (value.is_string())
        if (auto candidate = did_you_mean(value.as_string(), shown)) fix = "use " + ticked(*candidate);
      return fail(path, "must be one of " + entries + " (got " + ticked(show_value(value)) + ")", std::move(fix));
    }
  }

  // An unknown type name, or a `type` that is not a string, is skipped and the limits below still
  // apply.
  if (const json::Value* t = s->find("type"); t != nullptr && t->is_string() && known_type(t->as_string()) &&
                                              !type_holds(t->as_string(), value))
    return fail(path, got(type_word(schema), value_word(value)));

  // Picks the limits by the value's kind, not by the schema's type. With no `type` given, a
  // minLength does not touch a number; null and booleans have no limits.
  switch (value.kind()) {
    case json::Kind::Array: return check_list_value(*s, value.as_array(), path);
    case json::Kind::Int:
    case json::Kind::Uint:
    case json::Kind::Float: return check_number_value(*s, value, path);
    case json::Kind::String: return check_text_value(*s, value, path);
    case json::Kind::Object: return check_object_value(*s, value.as_object(), path);
    case json::Kind::Null:
    case json::Kind::Bool: break;
  }
  return std::nullopt;
}

std::string squash_text(std::string_view text, std::size_t limit) {
  std::string squashed;
  squashed.reserve(text.size());
  bool pending_space = false;
  for (char c : text) {
    if (squash_blank(c)) {
      // A blank is only remembered, then written as one space ahead of the next visible character.
      // Leading blanks find squashed empty and trailing ones meet no further character, so both
      // vanish.
      pending_space = !squashed.empty();
      continue;
    }
    if (pending_space) squashed += ' ';
    pending_space = false;
    squashed += c;
  }
  // The limit excludes the mark: with limit 40, a text of 41 characters gives 40 and the "…".
  if (text::char_count(squashed) <= limit) return squashed;
  std::string out(text::truncate_chars(squashed, limit));
  out += "\u2026";
  return out;
}

std::string show_value(const json::Value& value) {
  // A text skips json::write and so shows without quotes: the text 5 and the number 5 look the
  // same.
  if (const std::string* s = value.get_string()) return squash_text(*s, 40);
  return squash_text(json::write(value), 40);
}

std::string number_text(double x) {
  char buf[400];
  // Below 2^53 in size the cast to int64_t cannot overflow. 3.0 comes out as 3, and -0.0 as 0
  // because the integer has no signed zero.
  if (std::isfinite(x) && std::fabs(x) < 9007199254740992.0 && std::trunc(x) == x) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(x));
    return std::string(buf, r.ptr);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (r.ec != std::errc()) return json::write(json::Value(x));
  return std::string(buf, r.ptr);
}

AddressKind address_kind(std::string_view address) {
  std::string s;
  s.reserve(address.size());
  // Drops blanks and control bytes inside the address as well as at its ends, so `ht`, a tab and
  // `tps:` still read as https. The unsigned cast keeps UTF-8 bytes, which a signed char would
  // hold as negative.
  for (char c : address)
    if (static_cast<unsigned char>(c) > 32) s += c;
  std::size_t colon = s.find(':');
  // What stands before the colon is a scheme only if it is a letter followed by letters, digits,
  // +, - or points. `docs/a:b` has a slash there and stays relative, while `a:b` is other.
  if (colon != std::string::npos && colon > 0) {
    std::string_view scheme(s.data(), colon);
    bool ok = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
    for (char c : scheme)
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '-' || c == '.');
    if (ok) {
      std::string lower = text::ascii_lower(scheme);
      if (lower == "https") return AddressKind::secure_web;
      if (lower == "mailto") return AddressKind::mail;
      if (lower == "http") return AddressKind::plain_web;
      return AddressKind::other;
    }
  }
  // An empty or all-blank address counts as relative, hence allowed.
  if (s.empty()) return AddressKind::relative;
  // Covers `/x` and `//host/x` alike; a backslash counts as a slash, as browsers read it in web
  // addresses.
  if (s[0] == '/' || s[0] == '\\') return AddressKind::other;
  return AddressKind::relative;
}

bool address_allowed(AddressKind kind) {
  return kind == AddressKind::secure_web || kind == AddressKind::mail || kind == AddressKind::relative;
}

std::optional<std::string> address_fix(std::string_view address) {
  AddressKind kind = address_kind(address);
  if (kind == AddressKind::plain_web) return "write the address with https:";
  if (kind == AddressKind::other) {
    // `//host/x` gets no advice: it names a host, not a path with one slash too many. Other
    // schemes, such as ftp:, get none either.
    std::string_view t = text::trim(address);
    if (!t.empty() && (t[0] == '/' || t[0] == '\\') && !t.starts_with("//"))
      return "remove the leading /; a path starts in the project's folder";
  }
  return std::nullopt;
}

std::string ticked(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '`';
  out += s;
  out += '`';
  return out;
}

// Has the form of a schema, so type_word can take it: the entry for "array" reads "a list".
json::Value type_entry(std::string_view type_name) { return json::Object{{"type", type_name}}; }

}  // namespace rez::mdx_check
