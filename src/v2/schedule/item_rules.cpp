/*
 * Decides whether a task write or a custom field definition is acceptable, and for a task also
 * builds the schedule part to store. check_item_fields copies the current part, lays dates,
 * duration and baseline over it, then finds the definition of each custom value with field_by_id,
 * passes the value through check_field_value and ends with the required-field rule.
 * check_field_def judges a definition's type and options merged over the current ones. No state is
 * kept between calls: project facts come from the callbacks handed in, and their errors are passed
 * on as they are.
 */
#include "v2/schedule/item_rules.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::schedule {

namespace {

// The order shows in refusal sentences, and the tests compare those word for word. A type without
// a branch of its own in check_field_value, such as "text" or "person", is checked as a non-empty
// string.
constexpr std::array<std::string_view, 8> kFieldTypes = {"text", "number", "select", "multiSelect",
                                                         "date", "person", "url",    "checkbox"};

std::unexpected<RecordError> refuse_item_rules(std::string text) {
  return std::unexpected(RecordError{RecordError::Kind::BadRequest, std::move(text), {}});
}

bool is_hierarchy_kind(std::string_view kind) { return kind == "epic" || kind == "story" || kind == "task"; }

// True for an empty view too, so the caller has to settle the length first, as is_date does.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `month` must be 1 to 12, since it indexes the table. 1900 divides by 100 but not by 400, so its
// February has 28 days; 2000 divides by 400 and has 29.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// A missing key and a value that is not a string both give the empty string.
std::string text_of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Steps by code point rather than by byte, so white space outside ASCII is found as well. Moving
// on by at least one byte makes the loop end even if a step reports length 0.
bool has_white_space(std::string_view s) {
  while (!s.empty()) {
    auto d = text::decode_step(s);
    if (text::is_whitespace(d.cp)) return true;
    s.remove_prefix(std::max<std::size_t>(d.len, 1));
  }
  return false;
}

}  // namespace

bool is_date(std::string_view t) {
  // Comes first because the fixed positions read below need ten characters.
  if (t.size() < 10) return false;
  if (!all_digits(t.substr(0, 4)) || t[4] != '-' || !all_digits(t.substr(5, 2)) || t[7] != '-' ||
      !all_digits(t.substr(8, 2)))
    return false;
  // Only the separator is checked; what follows it is not, so "2024-05-01 9" passes while
  // "2024-05-01x" does not.
  if (t.size() > 10 && t[10] != 'T' && t[10] != ' ') return false;
  // The slices are known to be two or four ASCII digits here, so std::stoi cannot throw. The month
  // is checked before days_in_month uses it.
  const int year = std::stoi(std::string(t.substr(0, 4)));
  const int month = std::stoi(std::string(t.substr(5, 2)));
  const int day = std::stoi(std::string(t.substr(8, 2)));
  if (month < 1 || month > 12) return false;
  return day >= 1 && day <= days_in_month(year, month);
}

std::span<const std::string_view> field_types() { return kFieldTypes; }

// Never refuses: a part that is missing or of the wrong type keeps its default, so a record
// without a "fields" object becomes an optional text field without options.
PlanFieldDef field_def_from_record(const json::Value& record) {
  PlanFieldDef d;
  const json::Object* o = record.get_object();
  if (!o) return d;
  d.id = text_of(*o, "id");
  d.title = text_of(*o, "title");
  if (const json::Value* c = o->find("createdAt")) d.created_at = *c;
  if (const json::Value* u = o->find("updatedAt")) d.updated_at = *u;
  const json::Value* f = o->find("fields");
  if (!f || !f->is_object()) return d;
  const json::Object& fields = f->as_object();
  if (const json::Value* t = fields.find("type"); t && t->is_string()) d.type = t->as_string();
  if (const json::Value* opts = fields.find("options"); opts && opts->is_array())
    for (const auto& e : opts->as_array())
      if (e.is_string()) d.options.push_back(e.as_string());
  if (const json::Value* r = fields.find("required"); r && r->is_bool()) d.required = r->as_bool();
  return d;
}

std::vector<PlanFieldDef> field_defs_from_records(const std::vector<json::Value>& records) {
  std::vector<PlanFieldDef> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(field_def_from_record(r));
  return out;
}

// Each branch returns the value to store or sets `expected` and falls through to the one refusal
// at the end. A url or date is stored trimmed; a select option must match exactly, and a text or
// person value keeps its outer blanks.
Checked<json::Value> check_field_value(const PlanFieldDef& def, const json::Value& value) {
  const std::string* s = value.get_string();
  const std::string trimmed = s ? std::string(text::trim(*s)) : std::string();
  std::string expected;
  if (def.type == "url") {
    if (s && (trimmed.starts_with("https://") || trimmed.starts_with("http://")) && trimmed.size() >= 9 &&
        !has_white_space(trimmed))
      return json::Value(trimmed);
    expected = "an http(s) URL";
  } else if (def.type == "date") {
    if (s && is_date(trimmed)) return json::Value(trimmed);
    expected = "a date, YYYY-MM-DD";
  } else if (def.type == "number") {
    if (value.is_number()) return value;
    expected = "a number";
  } else if (def.type == "select") {
    if (s && std::find(def.options.begin(), def.options.end(), *s) != def.options.end()) return value;
    expected = "one of " + text::join(def.options);
  } else if (def.type == "checkbox") {
    if (value.is_bool()) return value;
    expected = "true or false";
  } else if (def.type == "multiSelect") {
    if (const json::Array* list = value.get_array()) {
      json::Array kept;
      std::set<std::string> seen;
      bool ok = true;
      for (const auto& e : *list) {
        const std::string* t = e.get_string();
        if (!t || std::find(def.options.begin(), def.options.end(), *t) == def.options.end()) {
          ok = false;
          break;
        }
        // Repeats are dropped and the first place kept: ["a","b","a"] is stored as ["a","b"]. An
        // empty list passes and is stored empty.
        if (seen.insert(*t).second) kept.push_back(e);
      }
      if (ok) return json::Value(std::move(kept));
    }
    expected = "a list of " + text::join(def.options);
  } else {
    if (s && !trimmed.empty()) return value;
    expected = "a non-empty string";
  }
  return refuse_item_rules("field '" + def.title + "' (" + def.id + ") is a " + def.type + ": it takes " + expected +
                           ", got " + json::write(value));
}

// Looks only for the id among the values, not at what is stored under it, so callers pass the
// merged values with cleared ones already removed.
Checked<void> check_required_fields(const std::vector<PlanFieldDef>& defs, const json::Object& values,
                                    std::string_view kind) {
  if (!is_hierarchy_kind(kind)) return {};
  std::vector<std::string> missing;
  for (const auto& d : defs)
    if (d.required && !values.contains(d.id)) missing.push_back(d.title + " (" + d.id + ")");
  if (missing.empty()) return {};
  return refuse_item_rules("a " + std::string(kind) + " of this plan needs the required field(s) " +
                           text::join(missing) + " in fields (or make the field optional in Custom fields)");
}

// Scans the whole list before deciding, because an id match further down must win over a title
// match found earlier. The pointer returned points into `defs` and holds only while that vector
// lives unchanged.
Checked<const PlanFieldDef*> field_by_id(const std::vector<PlanFieldDef>& defs, std::string_view key) {
  const PlanFieldDef* by_id = nullptr;
  const PlanFieldDef* by_title = nullptr;
  std::size_t titled = 0;
  for (const auto& d : defs) {
    if (!by_id && d.id == key) by_id = &d;
    if (d.title == key) {
      if (!by_title) by_title = &d;
      ++titled;
    }
  }
  if (by_id) return by_id;
  if (titled > 1) return refuse_item_rules("two custom fields are called '" + std::string(key) + "': name it by its id");
  if (by_title) return by_title;
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.id + " (" + d.title + ")");
  return refuse_item_rules("no custom field '" + std::string(key) + "' — fields are named by id: " + text::join(names));
}

// A missing key gives the empty alternative, which leaves a slot as it is; null and a blank string
// both give DateClear. A date keeps any time part that follows it.
Checked<DateOutcome> date_field(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (!v) return DateOutcome{};
  if (v->is_null()) return DateOutcome{DateClear{}};
  if (const std::string* s = v->get_string()) {
    const std::string t(text::trim(*s));
    if (t.empty()) return DateOutcome{DateClear{}};
    if (is_date(t)) return DateOutcome{t};
  }
  return refuse_item_rules(std::string(key) + " must be a date, YYYY-MM-DD (or null to clear), got " + json::write(*v));
}

namespace {

// A date outcome applied to a slot.
void apply_date(const DateOutcome& d, std::optional<std::string>& slot) {
  // The "not given" outcome matches neither test, so the slot keeps what it held.
  if (std::holds_alternative<DateClear>(d)) slot.reset();
  if (const auto* s = std::get_if<std::string>(&d)) slot = *s;
}

// Asks for the definitions only after the project says it takes custom fields; an unset
// has_plan_fields counts as no. A context that can answer yes must also set `defs`.
Checked<void> required_on(const ItemContext& cx, const json::Object& values, std::string_view kind) {
  auto has = cx.has_plan_fields ? cx.has_plan_fields() : Checked<bool>(false);
  if (!has) return std::unexpected(has.error());
  if (!*has) return {};
  auto defs = cx.defs();
  if (!defs) return std::unexpected(defs.error());
  return check_required_fields(*defs, values, kind);
}

}  // namespace

// An empty optional in the result means the write leaves the schedule part alone, unlike a present
// part with empty slots. All changes go to a copy, so a refusal halfway leaves `current` as it
// was.
Checked<std::optional<PlanItemFields>> check_item_fields(const json::Object& fields, const PlanItemFields* current,
                                                         std::string_view kind, const ItemContext& cx) {
  using Out = std::optional<PlanItemFields>;
  const bool sets_hierarchy = cx.kind_set && is_hierarchy_kind(*cx.kind_set);
  bool named = false;
  for (std::string_view k : {"start", "end", "duration", "baseline", "fields"})
    if (fields.contains(k)) named = true;
  if (!named) {
    if (cx.is_patch) {
      // A patch that makes the item an epic, story or task must meet the required-field rule even
      // when it names no schedule key, so the stored values are checked.
      if (sets_hierarchy) {
        const json::Object none;
        if (auto ok = required_on(cx, current ? current->fields : none, *cx.kind_set); !ok)
          return std::unexpected(ok.error());
      }
      return Out{};
    }
    // A create without schedule keys holds no custom values, so one required field is enough to
    // refuse it.
    if (is_hierarchy_kind(kind))
      if (auto ok = required_on(cx, json::Object{}, kind); !ok) return std::unexpected(ok.error());
    return Out{};
  }
  PlanItemFields out = current ? *current : PlanItemFields{};
  // Both dates are applied before they are compared, so one write can move both. With a stored end
  // of 2025-03-01, a start of 2025-03-10 is refused alone but passes together with a null end.
  for (auto [key, slot] : {std::pair{"start", &out.start}, std::pair{"end", &out.end}}) {
    auto d = date_field(fields, key);
    if (!d) return std::unexpected(d.error());
    apply_date(*d, *slot);
  }
  // In YYYY-MM-DD form text order is calendar order. Cutting at ten characters leaves times out,
  // so a start and end on the same day pass.
  if (out.start && out.end && out.end->substr(0, 10) < out.start->substr(0, 10))
    return refuse_item_rules("end " + *out.end + " is before start " + *out.start);
  if (const json::Value* v = fields.find("duration")) {
    double d = 0;
    if (v->is_null()) {
      out.duration.reset();
    } else if (v->is_number() && v->get_f64(d) && std::isfinite(d) && d >= 0) {
      // Negative zero passes the test above and compares equal to 0, so this stores it as plain 0.
      out.duration = d == 0 ? 0.0 : d;
    } else {
      return refuse_item_rules("duration must be a number of days, 0 or more (or null to clear), got " +
                               json::write(*v));
    }
  }
  if (const json::Value* v = fields.find("baseline")) {
    if (v->is_null()) {
      out.baseline.reset();
    } else if (const json::Object* b = v->get_object()) {
      for (const auto& [k, _] : *b)
        if (k != "start" && k != "end") return refuse_item_rules("baseline takes start and end, not '" + k + "'");
      // Starts empty instead of from the stored baseline: giving a baseline replaces it whole, and
      // {"end":...} alone drops a stored baseline start.
      Baseline next;
      for (auto [key, slot] : {std::pair{"start", &next.start}, std::pair{"end", &next.end}}) {
        auto d = date_field(*b, key);
        if (!d) return std::unexpected(d.error());
        apply_date(*d, *slot);
      }
      out.baseline = std::move(next);
    } else {
      return refuse_item_rules("baseline must be {start?, end?} (or null to clear), got " + json::write(*v));
    }
  }
  auto defs = cx.defs ? cx.defs() : Checked<std::vector<PlanFieldDef>>(std::vector<PlanFieldDef>{});
  if (!defs) return std::unexpected(defs.error());
  const json::Value* f = fields.find("fields");
  if (!f) {
    // A patch that neither sends "fields" nor sets such a kind skips the required-field rule, so
    // the dates of an item that lacks a required value can still be changed.
    if ((cx.is_patch && !sets_hierarchy) || !is_hierarchy_kind(kind)) return Out{std::move(out)};
    if (auto ok = check_required_fields(*defs, out.fields, kind); !ok) return std::unexpected(ok.error());
    return Out{std::move(out)};
  }
  // Null clears every custom value, yet the required-field check at the end still runs and can
  // refuse the result.
  if (f->is_null()) {
    out.fields = {};
  } else if (const json::Object* values = f->get_object()) {
    // An empty object passes without definitions, as it stores nothing.
    if (!values->empty() && defs->empty())
      return refuse_item_rules(
          "fields holds custom field values, and this project defines no custom fields: add one to its plan_fields "
          "collection first");
    // Values are merged by key, so stored ones the write does not name stay. They are kept under
    // the definition's id even when named by title: "Risk" is stored as "f1".
    for (const auto& [key, value] : *values) {
      auto def = field_by_id(*defs, key);
      if (!def) return std::unexpected(def.error());
      if (value.is_null()) {
        out.fields.erase((*def)->id);
        continue;
      }
      auto stored = check_field_value(**def, value);
      if (!stored) return std::unexpected(stored.error());
      // A value already held is replaced where it stands; a new one goes to the end, which sets
      // the order it is written in.
      if (json::Value* at = out.fields.find((*def)->id)) {
        *at = std::move(*stored);
      } else {
        out.fields.push_back((*def)->id, std::move(*stored));
      }
    }
  } else {
    return refuse_item_rules("fields must be an object of custom field values by field id, got " + json::write(*f));
  }
  // Runs on the merged values: a required one already stored counts, and one just erased by null
  // is missing.
  if (auto ok = check_required_fields(*defs, out.fields, kind); !ok) return std::unexpected(ok.error());
  return Out{std::move(out)};
}

// Type and options not given, or given as null, come from the current definition, so changing only
// the type to select is checked against the stored options.
Checked<void> check_field_def(const std::optional<PlanFieldDef>& current, const json::Object& fields,
                              const std::function<Checked<std::size_t>()>& holding) {
  const std::string all = text::join(kFieldTypes);
  std::string type = current ? current->type : "text";
  if (const json::Value* t = fields.find("type"); t && !t->is_null()) {
    if (!t->is_string()) return refuse_item_rules("type must be one of " + all + ", got " + json::write(*t));
    type = t->as_string();
  }
  if (std::find(kFieldTypes.begin(), kFieldTypes.end(), type) == kFieldTypes.end())
    return refuse_item_rules("type '" + type + "' must be one of " + all);
  std::vector<std::string> options = current ? current->options : std::vector<std::string>{};
  if (const json::Value* o = fields.find("options"); o && !o->is_null()) {
    const json::Array* list = o->get_array();
    if (!list) return refuse_item_rules("options must be a list of strings, got " + json::write(*o));
    // A given list replaces the old one whole. An entry that is not a string turns into an empty
    // one, which the next check refuses; trimming first makes [" a","a"] a repeat.
    options.clear();
    for (const auto& e : *list)
      options.push_back(e.is_string() ? std::string(text::trim(e.as_string())) : std::string());
  }
  for (const auto& o : options)
    if (o.empty()) return refuse_item_rules("an option cannot be empty");
  std::set<std::string> seen;
  for (const auto& o : options)
    if (!seen.insert(o).second) return refuse_item_rules("option '" + o + "' is listed twice");
  if ((type == "select" || type == "multiSelect") && options.empty())
    return refuse_item_rules("a " + type + " field needs options: the values it allows");
  // Comes last so that items are counted only for a definition that passed the other checks and
  // changes its type. Without a `holding` callback the change is let through.
  if (current && type != current->type && holding) {
    auto n = holding();
    if (!n) return std::unexpected(n.error());
    if (*n > 0)
      return refuse_item_rules("field '" + current->title + "' (" + current->id + ") is a " + current->type + " and " +
                               std::to_string(*n) +
                               " item(s) hold a value for it: its type stays; add a new field instead");
  }
  return {};
}

}  // namespace rez::schedule
