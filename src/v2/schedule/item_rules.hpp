#pragma once
// The rules of a plan item's schedule part and custom fields: the plan date
// form, the custom field definitions (the records of a project's
// "plan_fields" collection) and the check of one value against its
// definition, the required-field rule, and the check of a task write's
// start, end, duration, baseline and fields over what the item holds.
// Nothing here reads a store: the caller hands in the definitions (loaded
// only when a rule needs them) and whether the project takes custom fields.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "v2/schedule/fields.hpp"

namespace rez::schedule {

using api::RecordError;
template <class T>
using Checked = Result<T, RecordError>;

// A plan date: YYYY-MM-DD forming a real Gregorian day, optionally followed
// by "T" or a blank and more (a time).
bool is_date(std::string_view text);

// One custom field definition, read from a plan_fields record.
struct PlanFieldDef {
  std::string id;
  std::string title;
  std::string type = "text";
  std::vector<std::string> options;
  bool required = false;
  json::Value created_at;  // as stored; null when absent
  json::Value updated_at;
};

// The eight field types, in the order sentences list them.
std::span<const std::string_view> field_types();

// A definition from a record object {id, title, fields:{type, options, required}}.
PlanFieldDef field_def_from_record(const json::Value& record);
std::vector<PlanFieldDef> field_defs_from_records(const std::vector<json::Value>& records);

// The value to store for one non-null value, or the field's refusal.
Checked<json::Value> check_field_value(const PlanFieldDef& def, const json::Value& value);

// Items of kind epic, story and task must hold every required field.
Checked<void> check_required_fields(const std::vector<PlanFieldDef>& defs, const json::Object& values,
                                    std::string_view kind);

// The definition a key of an item's `fields` names: by id, else by title
// (a title two definitions share is ambiguous unless a definition has it as
// its id); none gives the sentence listing the ids.
Checked<const PlanFieldDef*> field_by_id(const std::vector<PlanFieldDef>& defs, std::string_view key);

// A date member of an object: not given, clear, or the trimmed date.
struct DateClear {};
using DateOutcome = std::variant<std::monostate, DateClear, std::string>;
Checked<DateOutcome> date_field(const json::Object& o, std::string_view key);

// What a task write's check needs to know of its project, asked only when
// a rule needs it.
struct ItemContext {
  bool is_patch = false;
  // The kind the request sets (fields.kind), when it sets one.
  std::optional<std::string> kind_set;
  // The project is a plan or declares plan_fields.
  std::function<Checked<bool>()> has_plan_fields;
  // The project's definitions in stored order (empty without plan_fields).
  std::function<Checked<std::vector<PlanFieldDef>>()> defs;
};

// The schedule part a write stores, merged over `current` (none on create);
// none when the write names no schedule key. `kind` is the item's kind after
// the write.
Checked<std::optional<PlanItemFields>> check_item_fields(const json::Object& fields, const PlanItemFields* current,
                                                         std::string_view kind, const ItemContext& cx);

// A plan_fields definition being written (record id none on create) over
// the current definition when there is one; `holding` counts the items that
// hold a value of the definition (asked only when the type changes).
Checked<void> check_field_def(const std::optional<PlanFieldDef>& current, const json::Object& fields,
                              const std::function<Checked<std::size_t>()>& holding);

}  // namespace rez::schedule
