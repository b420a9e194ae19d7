/*
 * Converts stored plan data into the rows the API returns and derives ids for new plans. Each row
 * type has a JSON record naming its keys and a function that fills it from a project, task, field
 * definition or edge. Two further functions stand apart: `ancestors` follows parent links through
 * a lookup the caller supplies, and `id_from_title` checks the project store for a free id.
 */
#include "planning/plans/model.hpp"

#include <cmath>
#include <set>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "project/project_store/project.hpp"

namespace rez::plans {

const json::Record<PlanObject>& PlanObject::json_record() {
  static const auto r = json::record<PlanObject>(
      "PlanObject", json::field("id", &PlanObject::id), json::field("title", &PlanObject::title),
      json::field("family", &PlanObject::family), json::field("type", &PlanObject::type),
      json::field("parentId", &PlanObject::parent_id), json::field("description", &PlanObject::description),
      json::field("createdAt", &PlanObject::created_at).defaulted());
  return r;
}

// The project's summary becomes the plan's description, and a project without a type is reported
// as `plan`. `family` and `created_at` are not set here and keep the defaults of `PlanObject`.
PlanObject plan_json(const project::Meta& meta) {
  PlanObject o;
  o.id = meta.id;
  o.title = meta.title;
  o.type = meta.project_type.value_or("plan");
  o.parent_id = meta.parent_id;
  o.description = meta.summary;
  return o;
}

const json::Record<ItemRow>& ItemRow::json_record() {
  static const auto r = json::record<ItemRow>(
      "ItemRow", json::field("id", &ItemRow::id), json::field("title", &ItemRow::title),
      json::field("body", &ItemRow::body), json::field("kind", &ItemRow::kind),
      json::field("status", &ItemRow::status), json::field("parent", &ItemRow::parent),
      json::field("assignee", &ItemRow::assignee), json::field("estimate", &ItemRow::estimate),
      json::field("priority", &ItemRow::priority), json::field("labels", &ItemRow::labels).defaulted(),
      json::field("start", &ItemRow::start), json::field("end", &ItemRow::end),
      json::field("duration", &ItemRow::duration), json::field("baseline", &ItemRow::baseline).defaulted(),
      json::field("fields", &ItemRow::fields).defaulted(), json::field("links", &ItemRow::links).defaulted(),
      json::field("order", &ItemRow::order).defaulted(), json::field("createdAt", &ItemRow::created_at).defaulted(),
      json::field("updatedAt", &ItemRow::updated_at));
  return r;
}

// Copies one task into a row. The position comes from the caller as `order`, since it is not read
// from the task.
ItemRow item_json(const v2_tasks::Task& t, std::uint64_t order) {
  // JSON has no form for NaN or infinity, so such an estimate or duration is treated as absent.
  auto finite = [](const std::optional<double>& d) -> std::optional<double> {
    return d && std::isfinite(*d) ? d : std::nullopt;
  };
  ItemRow row;
  row.id = t.id;
  row.title = t.title;
  row.body = t.body;
  row.kind = t.kind;
  row.status = t.status;
  row.parent = t.parent;
  row.assignee = t.assignee;
  row.estimate = finite(t.estimate);
  row.priority = t.priority;
  row.labels = t.labels;
  row.start = t.plan.start;
  row.end = t.plan.end;
  row.duration = finite(t.plan.duration);
  // A baseline with only one date still writes both keys, with null for the missing one. A task
  // without a baseline leaves the row's field at its default.
  if (t.plan.baseline) {
    json::Object b;
    b.push_back("start", t.plan.baseline->start ? json::Value(*t.plan.baseline->start) : json::Value());
    b.push_back("end", t.plan.baseline->end ? json::Value(*t.plan.baseline->end) : json::Value());
    row.baseline = json::Value(std::move(b));
  }
  row.fields = json::Value(t.plan.fields);
  row.links = t.links;
  row.order = order;
  row.created_at = t.created_at;
  row.updated_at = t.updated_at;
  return row;
}

const json::Record<FieldRow>& FieldRow::json_record() {
  static const auto r = json::record<FieldRow>(
      "FieldRow", json::field("id", &FieldRow::id), json::field("name", &FieldRow::name),
      json::field("type", &FieldRow::type), json::field("options", &FieldRow::options).defaulted(),
      json::field("required", &FieldRow::required).defaulted(), json::field("order", &FieldRow::order).defaulted(),
      json::field("createdAt", &FieldRow::created_at).defaulted(),
      json::field("updatedAt", &FieldRow::updated_at).defaulted());
  return r;
}

// The values are matched to members by position. Several neighbours are strings, so a swapped pair
// would still compile and put data under the wrong key.
FieldRow field_json(const schedule::PlanFieldDef& def, std::uint64_t order) {
  return FieldRow{def.id, def.title, def.type, def.options, def.required, order, def.created_at, def.updated_at};
}

const json::Record<DependencyRow>& DependencyRow::json_record() {
  static const auto r = json::record<DependencyRow>(
      "DependencyRow", json::field("id", &DependencyRow::id), json::field("from", &DependencyRow::from),
      json::field("to", &DependencyRow::to), json::field("toProject", &DependencyRow::to_project),
      json::field("depType", &DependencyRow::dep_type), json::field("lag", &DependencyRow::lag).defaulted(),
      json::field("createdAt", &DependencyRow::created_at).defaulted(),
      json::field("updatedAt", &DependencyRow::updated_at));
  return r;
}

// Also filled by position: `from`, `to` and `to_project` must stay in the order the row declares
// them.
DependencyRow dependency_json(const edges::Edge& e) {
  return DependencyRow{e.id, e.from, e.to, e.to_project, e.dep_type, e.lag, e.created_at, e.updated_at};
}

// Returns the parent ids from the nearest upwards, without the starting item unless a cycle leads
// back to it. A parent id is added before it is looked up, so one that the lookup cannot find
// still appears, as the last entry.
std::vector<std::string> ancestors(const ItemLookup& lookup, std::string_view id) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  std::string at(id);
  // The limit caps the result at 32 ancestors, however deep the tree is.
  for (int step = 0; step < 32; ++step) {
    const v2_tasks::Task* item = lookup(at);
    if (!item || !item->parent) break;
    // Stops on a cycle. If a's parent is b and b's parent is a, starting at a gives b, a and then
    // ends, because b has been seen.
    if (seen.contains(*item->parent)) break;
    seen.insert(*item->parent);
    out.push_back(*item->parent);
    at = *item->parent;
  }
  return out;
}

// Lower-cases the title, keeps a to z and 0 to 9, and turns each run of other characters between
// them into one dash: "Q3 Plan: Launch!" becomes `q3-plan-launch`. A number is added if that id is
// taken.
Result<std::string> id_from_title(const fs::path& root, std::string_view title) {
  const std::string lower = text::to_lower(title);
  std::string base;
  bool pending_dash = false;
  for (char c : lower) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      // The dash is only noted here and written once another kept character follows, so none
      // appears at the start or the end.
      pending_dash = !base.empty();
      continue;
    }
    if (pending_dash) base += '-';
    pending_dash = false;
    base += c;
  }
  // The cut at 40 can fall just after a dash, so trailing dashes are removed afterwards. A title
  // with no usable characters falls back to `plan`.
  if (base.size() > 40) base.resize(40);
  while (!base.empty() && base.back() == '-') base.pop_back();
  if (base.empty()) base = "plan";
  std::string candidate = base;
  // Tries the base, then `-2`, `-3` and so on until the store reports a free id; a store error
  // ends the search at once. The suffix comes after the cut, so an id can be longer than 40
  // characters.
  for (int n = 2;; ++n) {
    // `import` is passed over even when it is free, because `/api/plans/import` is a route of its
    // own where a plan's id would stand. A plan titled "Import" gets `import-2` at the earliest.
    if (candidate != "import") {
      auto taken = project::exists(root, candidate);
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) return candidate;
    }
    candidate = base + "-" + std::to_string(n);
  }
}

}  // namespace rez::plans
