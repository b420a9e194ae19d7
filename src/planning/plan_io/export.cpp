/*
 * Writes a stored plan out as JSON or CSV, and finds the story or epic an item belongs to.
 * export_plan picks the form; both forms load the plan, its items and its dependencies through
 * export_parts and return at the first failed load with an IoFailure that holds a status. The JSON
 * form carries the stored records, while the CSV form flattens each item to one row. Both name in
 * leavesOut what they drop.
 */
#include <algorithm>
#include <map>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "planning/plan_convert/views.hpp"
#include "planning/plan_io/cells.hpp"
#include "planning/plan_io/plan_io.hpp"
#include "planning/plans/model.hpp"
#include "planning/plans/read.hpp"
#include "planning/charter/dependency_label.hpp"
#include "project/collections/load.hpp"
#include "project/collections/plan_items.hpp"
#include "project/project_store/artifacts.hpp"
#include "project/project_store/project.hpp"

namespace rez::plan_io {

namespace {

std::unexpected<IoFailure> export_failure(const api::RecordError& e) {
  api::ApiError a = api::store_error_response(e);
  return std::unexpected(IoFailure{a.status, a.message});
}

// Collection loads fail with a bare text; wrapping it as a Store error sends it through the same
// status mapping as the richer errors.
std::unexpected<IoFailure> export_text_failure(std::string text) {
  return export_failure(api::RecordError{api::RecordError::Kind::Store, std::move(text), {}});
}

// A record of a plan collection in its file form.
json::Value export_record(const json::Value& r) {
  // A missing key becomes null, so each exported record has the same six keys.
  auto at = [&](std::string_view k) {
    const json::Value* v = r.find(k);
    return v ? *v : json::Value();
  };
  json::Value fields = at("fields");
  // A record without an object here gets an empty one, so a reader can look up keys without
  // testing the type first.
  if (!fields.is_object()) fields = json::Object{};
  return json::Object{{"id", at("id")},         {"title", at("title")},         {"fields", std::move(fields)},
                      {"origin", at("origin")}, {"createdAt", at("createdAt")}, {"updatedAt", at("updatedAt")}};
}

Io<json::Array> export_records(const fs::path& root, std::string_view plan_id, std::string_view collection) {
  auto loaded = collections::load_records(root, plan_id, collection);
  if (!loaded) return export_text_failure(loaded.error());
  json::Array out;
  for (const auto& r : loaded->doc.records) out.push_back(export_record(r));
  return out;
}

struct ExportParts {
  project::Project plan;
  collections::TaskList items;
  std::vector<edges::Edge> deps;
};

// Fails as a whole when one of the three loads fails, so neither format is built from only part of
// them.
Io<ExportParts> export_parts(const fs::path& root, std::string_view plan_id) {
  auto plan = plans::load_plan(root, plan_id);
  if (!plan) return export_failure(plan.error());
  auto items = collections::load_tasks_cached(root, plan_id);
  if (!items) return export_text_failure(items.error());
  auto edges = collections::load_edges(root, plan_id);
  if (!edges) return export_text_failure(edges.error());
  ExportParts out{std::move(*plan), std::move(*items), {}};
  for (auto& e : edges->doc.edges)
    if (e.type == "depends_on") out.deps.push_back(std::move(e));
  return out;
}

}  // namespace

Io<json::Value> export_json(const fs::path& root, std::string_view plan_id) {
  auto parts = export_parts(root, plan_id);
  if (!parts) return std::unexpected(parts.error());
  const std::string id(plan_id);
  json::Array items;
  for (const auto& t : *parts->items) items.push_back(json::to_value(t->task));
  json::Array deps;
  for (const auto& e : parts->deps) deps.push_back(json::to_value(plans::dependency_json(e)));
  auto paths = plan_convert::plan_doc_paths(root, plan_id);
  if (!paths) return export_failure(paths.error());
  json::Array docs;
  for (const auto& p : *paths) {
    auto text = project::read_artifact(root, plan_id, p);
    docs.push_back(json::Object{{"path", p}, {"text", text ? *text : std::string()}});
  }
  const project::Meta& m = parts->plan.meta;
  json::Object out{{"format", "rez-plan"},
                   {"version", 1},
                   {"filename", id + ".plan.json"},
                   {"exportedAt", time::now_rfc3339()},
                   {"plan", json::Object{{"id", m.id},
                                         {"title", m.title},
                                         {"description", m.summary ? json::Value(*m.summary) : json::Value()}}},
                   {"items", std::move(items)},
                   {"deps", std::move(deps)}};
  // The first name is the key in the file, the second the stored collection. The import writes
  // them back by the same pairs, so a change here must be matched there.
  for (const auto& [key, collection] :
       {std::pair{"fields", "plan_fields"}, std::pair{"views", "plan_views"}, std::pair{"links", "plan_links"}}) {
    auto records = export_records(root, plan_id, collection);
    if (!records) return std::unexpected(records.error());
    out.push_back(key, std::move(*records));
  }
  out.push_back("docs", std::move(docs));
  out.push_back("leavesOut", "comments on items, boards, files that are not text, and where the plan sits in the project tree");
  return json::Value(std::move(out));
}

Io<json::Value> export_csv(const fs::path& root, std::string_view plan_id) {
  auto parts = export_parts(root, plan_id);
  if (!parts) return std::unexpected(parts.error());
  auto defs = collections::plan_field_defs(root, plan_id);
  if (!defs) return export_failure(defs.error());
  // Keyed by the item that waits, so each row can collect its own entries and join them into one
  // cell.
  std::map<std::string, std::vector<std::string>, std::less<>> depends;
  for (const auto& e : parts->deps) {
    // Example: an edge to t9 in project other with type SS and lag 2 becomes "t9@other (SS+2d)";
    // plain FS without lag has an empty label and stays "t9@other".
    std::string entry = e.to + (e.to_project ? "@" + *e.to_project : "");
    if (const std::string label = charter::dependency_label(e.dep_type, e.lag); !label.empty())
      entry += " (" + label + ")";
    depends[e.from].push_back(std::move(entry));
  }
  std::string out;
  std::vector<std::string> header{"id",       "kind",     "title", "status",        "parent",      "assignee",
                                  "priority", "estimate", "start", "end",           "duration",    "baselineStart",
                                  "baselineEnd", "labels", "dependsOn", "body"};
  for (const auto& d : *defs) {
    json::Array options;
    for (const auto& o : d.options) options.emplace_back(o);
    // The field's definition travels in its header cell as JSON after the title, as in Risk
    // {"id":"f_risk",...}, since a CSV has no other place for it and the values alone would lose
    // type and options.
    header.push_back(guard_cell(d.title) + " " +
                     json::write(json::Value(json::Object{
                         {"id", d.id}, {"type", d.type}, {"options", std::move(options)}, {"required", d.required}})));
  }
  write_csv_row(out, header);
  std::uint64_t rows = 0;
  for (const auto& p : *parts->items) {
    const v2_tasks::Task& t = p->task;
    const auto& base = t.plan.baseline;
    std::string deps_cell;
    if (auto it = depends.find(t.id); it != depends.end())
      for (const auto& d : it->second) deps_cell += (deps_cell.empty() ? "" : "; ") + d;
    // The order must match `header` cell for cell. Only free text, labels and dependencies pass
    // through the guard; ids, kinds, status, parent and dates go out as stored.
    std::vector<std::string> cells{t.id,
                                   t.kind,
                                   guard_cell(t.title),
                                   t.status,
                                   t.parent.value_or(""),
                                   guard_cell(t.assignee.value_or("")),
                                   t.priority.value_or(""),
                                   number_cell(t.estimate),
                                   t.plan.start.value_or(""),
                                   t.plan.end.value_or(""),
                                   number_cell(t.plan.duration),
                                   base ? base->start.value_or("") : "",
                                   base ? base->end.value_or("") : "",
                                   list_cell(t.labels),
                                   guard_cell(deps_cell),
                                   guard_cell(t.body.value_or(""))};
    // Follows the same `defs` order as the header. An item without a value yields a null pointer,
    // which field_value_cell turns into an empty cell so later columns do not shift.
    for (const auto& d : *defs) cells.push_back(field_value_cell(t.plan.fields.find(d.id)));
    write_csv_row(out, cells);
    ++rows;
  }
  return json::Value(json::Object{
      {"format", "csv"},
      {"filename", std::string(plan_id) + ".csv"},
      {"rows", rows},
      {"content", std::move(out)},
      {"leavesOut",
       "the projects made from the plan, saved views, documents, stamps, and an item's checklist, reviews and links: "
       "export JSON to keep those"}});
}

// Starts with the item itself, so a story answers with its own id; an unknown id or a parent that
// is not in `items` ends in no answer.
std::optional<std::string> story_or_epic_of(const std::vector<v2_tasks::Task>& items, std::string_view id) {
  auto find = [&](std::string_view want) -> const v2_tasks::Task* {
    auto it = std::find_if(items.begin(), items.end(), [&](const v2_tasks::Task& t) { return t.id == want; });
    return it == items.end() ? nullptr : &*it;
  };
  const v2_tasks::Task* at = find(id);
  // Caps the climb at the item and 31 ancestors, so a parent loop in stored data ends too.
  for (int step = 0; at && step < 32; ++step) {
    if (at->kind == "story" || at->kind == "epic") return at->id;
    at = at->parent ? find(*at->parent) : nullptr;
  }
  return std::nullopt;
}

Io<json::Value> export_plan(const fs::path& root, std::string_view plan_id, const std::optional<std::string>& format) {
  // An absent or blank format means JSON. The compare is exact after trimming, so "CSV" in
  // capitals is refused, while the import lowers the case first.
  const std::string f(format ? text::trim(*format) : std::string_view());
  if (f.empty() || f == "json") return export_json(root, plan_id);
  if (f == "csv") return export_csv(root, plan_id);
  return std::unexpected(
      IoFailure{400, "format '" + f + "' is not one a plan exports to: json (lossless) or csv (one row per item)"});
}

}  // namespace rez::plan_io
