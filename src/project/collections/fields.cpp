/*
 * Unpacks the JSON of create and patch requests into typed values, or into a RecordError that says
 * what was wrong. The `fields` object is taken out first and handed to the readers of single keys;
 * titles come from the request itself, and bodies from either place, with `fields` winning.
 * Creates and patches have separate title and body readers, because a patch must tell a missing
 * member from one that clears. The last functions build the details of a changelog entry, where
 * the stamp goes onto an object made beforehand.
 */
#include "project/collections/fields.hpp"

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"

namespace rez::collections {

namespace {
using Kind = RecordError::Kind;
// Strings come out with their JSON quotes, so a message shows the text "2" and the number 2
// differently.
std::string js(const json::Value& v) { return json::write(v); }
}  // namespace

RecordError bad_request(std::string text) { return RecordError{Kind::BadRequest, std::move(text), {}}; }
RecordError not_found(std::string text) { return RecordError{Kind::NotFound, std::move(text), {}}; }
RecordError store_error(std::string text) { return RecordError{Kind::Store, std::move(text), {}}; }
// Carries the record in place of a sentence; the text stays empty.
RecordError conflict(json::Value record) { return RecordError{Kind::Conflict, {}, std::move(record)}; }
RecordError no_record(std::string_view id, std::string_view collection) {
  return not_found("no record '" + std::string(id) + "' in " + std::string(collection));
}

// Returns a copy, so the result does not depend on the request staying alive. A `fields` that is
// null counts as present and is refused.
RecordResult<json::Object> fields_of(const json::Value& request) {
  const json::Value* f = request.find("fields");
  if (!f) return json::Object{};
  if (const json::Object* o = f->get_object()) return *o;
  return std::unexpected(bad_request("fields must be an object, got " + js(*f)));
}

// Checks names only, never values, and stops at the first stranger, so a request with two unknown
// keys reports one.
RecordResult<void> check_known_fields(const json::Object& fields, Words accepted) {
  for (const auto& m : fields)
    if (!contains(accepted, m.first))
      return std::unexpected(bad_request("unknown field '" + m.first + "' — accepted: " + join(accepted)));
  return {};
}

// Presence is enough: a key whose value is null counts.
bool has_any(const json::Object& fields, Words names) {
  for (std::string_view n : names)
    if (fields.contains(n)) return true;
  return false;
}

// A null title is refused like a blank one, so a patch cannot remove a title.
RecordResult<std::optional<std::string>> read_title(const json::Value& request) {
  const json::Value* t = request.find("title");
  if (!t) return std::optional<std::string>{};
  if (const std::string* s = t->get_string()) {
    const std::string_view trimmed = text::trim(*s);
    if (!trimmed.empty()) return std::optional<std::string>(std::string(trimmed));
  }
  return std::unexpected(bad_request("title must be a non-empty string"));
}

// Never refuses: a wrong type, a blank and a missing title all look the same to the caller, who
// must decide what no title means.
std::optional<std::string> create_title(const json::Value& request) {
  const json::Value* t = request.find("title");
  const std::string* s = t ? t->get_string() : nullptr;
  if (!s) return std::nullopt;
  const std::string_view trimmed = text::trim(*s);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Null and missing give the same answer, so a caller that treats null as "clear" has to look at
// the key itself.
RecordResult<std::optional<std::string>> opt_str_field(const json::Object& fields, std::string_view key) {
  const json::Value* v = fields.find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (const std::string* s = v->get_string()) return std::optional<std::string>(*s);
  return std::unexpected(bad_request(std::string(key) + " must be a string, got " + js(*v)));
}

RecordResult<std::optional<std::string>> read_enum_field(const json::Object& fields, std::string_view key,
                                                         Words words) {
  const json::Value* v = fields.find(key);
  if (!v) return std::optional<std::string>{};
  // Null is not a string and falls through to the refusal, unlike in opt_str_field.
  if (const std::string* s = v->get_string(); s && contains(words, *s)) return std::optional<std::string>(*s);
  return std::unexpected(bad_request(std::string(key) + " " + js(*v) + " must be one of: " + join(words)));
}

// Order and duplicates are kept. An empty array gives a present but empty list, which differs from
// the none of a missing key.
RecordResult<std::optional<std::vector<std::string>>> read_string_list(const json::Object& fields,
                                                                       std::string_view key) {
  const json::Value* v = fields.find(key);
  if (!v) return std::optional<std::vector<std::string>>{};
  const json::Array* a = v->get_array();
  if (!a) return std::unexpected(bad_request(std::string(key) + " must be an array of strings, got " + js(*v)));
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const json::Value& m : *a) {
    const std::string* s = m.get_string();
    if (!s) return std::unexpected(bad_request(std::string(key) + " must be an array of strings"));
    out.push_back(*s);
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

RecordResult<std::optional<std::string>> read_create_body(const json::Object& fields, const json::Value& request) {
  if (const json::Value* b = fields.find("body")) {
    // Null ends the search here: with "top" as the top-level body and null in `fields`, the result
    // is none.
    if (b->is_null()) return std::optional<std::string>{};
    if (const std::string* s = b->get_string()) return std::optional<std::string>(*s);
    return std::unexpected(bad_request("body must be a string, got " + js(*b)));
  }
  const json::Value* top = request.find("body");
  const std::string* s = top ? top->get_string() : nullptr;
  // The trim only tests for blankness; " top " is kept with its spaces. A top-level body that is
  // not a string is ignored here, while read_patch_body refuses it.
  if (s && !text::trim(*s).empty()) return std::optional<std::string>(*s);
  return std::optional<std::string>{};
}

// The result tells a real change from a repeated one: setting "a" over "a" or clearing an absent
// text gives false, while setting "" over none gives true.
bool TextChange::apply(std::optional<std::string>& target) const {
  switch (kind) {
    case Kind::Keep: return false;
    case Kind::Clear: {
      const bool had = target.has_value();
      target.reset();
      return had;
    }
    case Kind::Set: {
      // Compared before the assignment, which would otherwise make both sides equal.
      const bool same = target && *target == text;
      target = text;
      return !same;
    }
  }
  return false;
}

// A blank text is treated by its place: "   " inside `fields` is set as it stands, but at the top
// level it clears.
RecordResult<TextChange> read_patch_body(const json::Object& fields, const json::Value& request) {
  const auto bad = [](const json::Value& v) {
    return std::unexpected(bad_request("body must be a string, got " + js(v)));
  };
  if (const json::Value* b = fields.find("body")) {
    if (b->is_null()) return TextChange{TextChange::Kind::Clear, {}};
    if (const std::string* s = b->get_string()) return TextChange{TextChange::Kind::Set, *s};
    return bad(*b);
  }
  const json::Value* top = request.find("body");
  if (!top) return TextChange{};
  if (top->is_null()) return TextChange{TextChange::Kind::Clear, {}};
  if (const std::string* s = top->get_string()) {
    if (text::trim(*s).empty()) return TextChange{TextChange::Kind::Clear, {}};
    return TextChange{TextChange::Kind::Set, *s};
  }
  return bad(*top);
}

// Takes the value itself, not the object around it, so a missing status is for the caller to
// handle before the call.
RecordResult<std::string> read_tech_status(const json::Value& value) {
  if (const std::string* s = value.get_string(); s && contains(TECH_STATUSES, *s)) return *s;
  return std::unexpected(bad_request("status " + js(value) + " must be one of: " + join(TECH_STATUSES)));
}

json::Value change_details(std::string_view collection, std::string_view id) {
  return json::Value(json::Object{{"collection", collection}, {"id", id}});
}

void stamp_decision(json::Value& details, std::string_view status) {
  // Any other status, such as "proposed", leaves the details as they were.
  if (!contains(DECISION_STATUSES, status)) return;
  json::Object* o = details.get_object();
  if (!o) return;
  o->set("status", std::string(status));
  // Reads the actor at the moment of the call, so the stamp has to be made while the deciding
  // actor is still the current one.
  o->set("decidedByActor", actor::current_name());
}

}  // namespace rez::collections
