#pragma once
// The readers of a record request's members shared by the collection
// writers: each reads one member of a request (or of its `fields` object),
// gives nothing for a member that is not there, and refuses a value of the
// wrong shape with a BadRequest sentence that names the key and quotes the
// value as compact JSON. Nothing here reads a store.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "project/collections/values.hpp"

namespace rez::collections {

using api::RecordError;
template <class T>
using RecordResult = Result<T, RecordError>;

RecordError bad_request(std::string text);
RecordError not_found(std::string text);
RecordError store_error(std::string text);
inline RecordError store_error(Error e) { return store_error(std::move(e.message)); }
RecordError conflict(json::Value record);
// "no record '<id>' in <collection>" (NotFound).
RecordError no_record(std::string_view id, std::string_view collection);

// The request's `fields`: an empty object when missing; "fields must be an
// object, got <json>" otherwise.
RecordResult<json::Object> fields_of(const json::Value& request);
// The first key of `fields` not in `accepted`: "unknown field '<key>' —
// accepted: <accepted>".
RecordResult<void> check_known_fields(const json::Object& fields, Words accepted);
// Whether `fields` holds any of `names`.
bool has_any(const json::Object& fields, Words names);

// `title` of a patch: none when missing; the trimmed text when it is a
// string not blank; else "title must be a non-empty string".
RecordResult<std::optional<std::string>> read_title(const json::Value& request);
// The trimmed `title` of a create; none when missing, not a string or blank.
std::optional<std::string> create_title(const json::Value& request);
// A string member: none when missing or null; "<key> must be a string, got
// <json>" for any other value.
RecordResult<std::optional<std::string>> opt_str_field(const json::Object& fields, std::string_view key);
// One of `words`: none when missing; "<key> <json> must be one of: <words>"
// for anything else (null included).
RecordResult<std::optional<std::string>> read_enum_field(const json::Object& fields, std::string_view key,
                                                         Words words);
// A list of texts: none when missing; "<key> must be an array of strings,
// got <json>" for a value that is not an array, "<key> must be an array of
// strings" for a member that is not a text.
RecordResult<std::optional<std::vector<std::string>>> read_string_list(const json::Object& fields,
                                                                       std::string_view key);
// The body of a create: `fields.body` when the key is there (null gives
// none, a text is kept as it is), else the top-level `body` when it is a
// text not blank. "body must be a string, got <json>".
RecordResult<std::optional<std::string>> read_create_body(const json::Object& fields, const json::Value& request);

// What a patch does to an optional text.
struct TextChange {
  enum class Kind { Keep, Clear, Set } kind = Kind::Keep;
  std::string text;
  // Applies the change to `target`; true when it changed.
  bool apply(std::optional<std::string>& target) const;
};
// The body of a patch: `fields.body` when there (a text is taken, null
// clears), else the top-level `body` (missing keeps, null or blank clears,
// a text is taken). "body must be a string, got <json>".
RecordResult<TextChange> read_patch_body(const json::Object& fields, const json::Value& request);

// `status` of a technology choice: "status <json> must be one of: proposed,
// approved, rejected".
RecordResult<std::string> read_tech_status(const json::Value& value);

// A changelog entry's details {"collection", "id"}.
json::Value change_details(std::string_view collection, std::string_view id);
// Adds "status" and "decidedByActor" (the acting actor) to the details when
// the status is a decision (one of DECISION_STATUSES).
void stamp_decision(json::Value& details, std::string_view status);


}  // namespace rez::collections
