#pragma once
// Small total readers of one feature record (a record of the "features"
// collection: id, title, fields, ...) and the checks of one text. None
// fails: a field that is absent or of the wrong type gives the fallback.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::features {

// The record's `fields` object (an empty one when it has none).
const json::Object& fields_of(const json::Value& record);
const json::Value* field(const json::Value& record, std::string_view name);
// The record's `id` (empty when it has none).
std::string_view record_id(const json::Value& record);

std::string node_kind(const json::Value& record);
std::string node_status(const json::Value& record);
std::optional<std::string> node_parent(const json::Value& record);
// How many ancestors the feature of `id` has in `by_id` (0 to 33): a parent
// not in the map still counts, and a walk that reaches 33 steps (a cycle)
// stops there.
std::uint32_t depth(const std::unordered_map<std::string, const json::Value*>& by_id, const std::string& id);
std::vector<std::string> string_list(const json::Value* value);
std::vector<json::Object> node_parts_of(const json::Value& record, std::string_view group);
std::vector<std::string> node_tasks(const json::Value& record);
std::vector<std::string> node_prd(const json::Value& record);
std::vector<std::string> dedupe_ids(std::vector<std::string> ids);
std::optional<std::string> normalize_commit(std::string_view text);
bool is_symbol_name(std::string_view text);
bool is_code_ref(std::string_view text);
std::string child_relation(std::string_view kind);
// The text before the first "#" and the text after it (none without "#").
std::pair<std::string, std::optional<std::string>> split_hash(std::string_view ref);

// The rolled-up state of one record.
struct DerivedStatus {
  std::string status;
  std::uint32_t total = 0;
  std::uint32_t done = 0;
  std::uint32_t started = 0;
  bool derived = false;
};
// One entry per distinct record id, in one linear pass.
std::unordered_map<std::string, DerivedStatus> status_index(const std::vector<json::Value>& records);

}  // namespace rez::features

namespace rez::features {

// The layer a project-relative path belongs to, from its text alone:
// "data", "jobs", "backend" or "frontend".
std::string file_layer(std::string_view path);

}  // namespace rez::features

#include "control/errors/errors.hpp"

namespace rez::features {

// The record's `key` when it is a text.
std::optional<std::string> node_key(const json::Value& record);
// A record whose `locked` is the value true.
bool is_locked(const json::Value& record);
// A record whose `source` is a text other than "scan" (no source, or one
// that is no text, counts as the scan's).
bool is_person_made(const json::Value& record);
// A title as the scans compare it: lower case, runs of white space made one
// space, trimmed.
std::string normal_title(std::string_view title);
// An optional JSON-object request body: blank gives an empty object; text
// that is no JSON, or JSON that is no object, a 400 with its sentence.
Result<json::Object, api::ApiError> json_object_body(std::string_view body);

}  // namespace rez::features
