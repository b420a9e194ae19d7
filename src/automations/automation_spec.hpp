#pragma once
// An automation document read as the automation it describes: each member
// of the document, its trigger and its action (tagged by `kind`), its
// parameters and its guard, checked for presence and form from field
// tables. A member that does not fit is one problem, named by its dotted
// path; members this reader does not know are left as they are.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "automations/automation_record.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::automation_spec {

// One finding: the dotted path of the member (empty: the whole document)
// and what is wrong with it.
struct Problem {
  std::string path;
  std::string message;
  bool operator==(const Problem&) const = default;
};
// "<path>: <message>", or the message alone for the whole document.
std::string problem_text(const Problem& p);

using Problems = std::vector<Problem>;
// The document (a null member counts as absent) read as its record; one
// problem, "not an automation document: <why>", when it does not read.
// Call it on a document that passed `validate`.
Result<Automation, Problems> parse(const json::Value& doc);
// The record as its document: every member in the document's order,
// `proposal` left out when there is none; null when it cannot be written.
json::Value to_value(const Automation& a);

// ---- the checks of a document, member by member

// The dotted path of a member: the name alone under the root.
std::string member_path(std::string_view parent, std::string_view name);
// The value as compact JSON, cut to 40 characters and "…".
std::string describe_value(const json::Value& v);
// A copy without null members at any depth, but scope.project kept and
// nothing inside action.body looked at (a null action.body itself goes).
json::Value normalize(const json::Value& doc);

const json::Object* expect_object(Problems& out, std::string_view path, const json::Value& v, std::string_view what);
void check_allowed_members(Problems& out, std::string_view parent, const json::Object& obj,
                           std::initializer_list<std::string_view> allowed, std::string_view what);
std::optional<std::string> check_choice(Problems& out, std::string_view parent, const json::Object& obj,
                                        std::string_view name, const std::vector<std::string_view>& allowed,
                                        bool required);
std::optional<std::string> check_text(Problems& out, std::string_view parent, const json::Object& obj,
                                      std::string_view name, std::size_t max_chars, bool required,
                                      std::string_view hint);
bool check_whole_number(Problems& out, std::string_view parent, const json::Object& obj, std::string_view name,
                        std::uint64_t lowest, std::uint64_t highest);
std::optional<bool> check_flag(Problems& out, std::string_view parent, const json::Object& obj, std::string_view name);
std::optional<std::string> check_id(Problems& out, std::string_view parent, const json::Object& obj,
                                    std::string_view name);

// "auto_" and 6 to 12 of a-z and 0-9.
bool is_automation_id(std::string_view s);
// 1 to 80 bytes of letters, digits and . _ : / -, not starting with '-'.
bool is_id_text(std::string_view s);
// 1 to 40 bytes: a lowercase letter, then lowercase letters, digits and _.
bool is_param_name(std::string_view s);
// Not empty, not absolute, no "..", no backslash, no drive letter.
bool is_relative_path(std::string_view s);
// "2026-11-01 09:00", "2026-11-01T09:00" or with seconds, a day that exists.
bool is_local_datetime(std::string_view s);
// "HH:MM": minutes since midnight.
std::optional<int> parse_clock_time(std::string_view s);
// The trimmed names between each "{{" and the next "}}", repeats kept.
std::vector<std::string> placeholder_names(std::string_view s);
// The name when the whole text is one "{{name}}".
std::optional<std::string> whole_placeholder(std::string_view s);
// Below U+0020 but tab and line feed, or U+007F to U+009F.
bool has_control_chars(std::string_view s);
using Declared = std::set<std::string, std::less<>>;
void check_placeholders(Problems& out, std::string_view path, std::string_view text, const Declared& declared);
void check_body_placeholders(Problems& out, const json::Value& v, const Declared& declared);
void check_active_hours(Problems& out, std::string_view path, const json::Value& v);

// ---- schedules

// The text split on runs of white space.
std::vector<std::string> split_fields(std::string_view s);
// A number of a cron field: unsigned 32-bit decimal, an optional leading '+'.
std::optional<std::uint32_t> cron_number(std::string_view s);

// None when the five fields are sound, else the first fault.
std::optional<std::string> check_cron(std::string_view cron);
// The interval in seconds (10 s to 366 days), or its sentence.
Result<std::uint64_t> parse_interval(std::string_view text);
// 1 (Monday) to 7 (Sunday) from 1..7 or mon..sun.
std::optional<int> weekday_number(const json::Value& v);

// ---- the whole document

// Every problem of the document in the order found; empty when it passes.
// A new document has no id, version, author or times of its own; the extra
// action kinds are those registered beside the five built in.
Problems validate(const json::Value& doc, bool is_new, const std::vector<std::string>& extra_action_kinds = {});

// ---- in words

std::string describe_trigger(const json::Value& doc);
std::string describe_action(const json::Value& doc);
// "<Trigger>, <action>[ in <project>]."
std::string describe(const json::Value& doc);
std::string describe_cron(std::string_view cron);
std::string every_n(std::string_view unit, std::uint64_t n);
std::optional<std::string> weekday_names(std::string_view field);

// ---- a run's values

// The given values against the declared parameters: the values in the
// order declared (defaults filled), or every problem at params.<name>.
Result<json::Value, Problems> resolve_params(const json::Value& declared, const json::OrderedMap<json::Value>& given);
// "path: message" of each, joined by "; ".
std::string join_semicolon(const Problems& problems);

}  // namespace rez::automation_spec
