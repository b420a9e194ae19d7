// The six built-in collections written out as declarations.
#include "project/collections/specs.hpp"
#include "project/collections/values.hpp"
#include "v2/project_records/records.hpp"

namespace rez::collections {

using project::CollectionOrder;
using project::CollectionSpec;
using project::FieldSpec;
using project::FieldType;

namespace {

// Small helpers build the fields: plain sets name and type, one_of and ref_to start from it and
// add values or a target, and required marks a finished field. spec joins such fields with the
// collection's labels, status field, order and display hints. builtin_specs puts the list together
// anew on each call and returns it by value, so a caller may change its copy. The list keeps the
// order of the push_back calls.
FieldSpec plain(std::string name, FieldType type) {
  FieldSpec f;
  f.name = std::move(name);
  f.type = type;
  return f;
}

// Takes and returns the field by value, so it can wrap another helper right inside a field list.
FieldSpec required(FieldSpec f) {
  f.required = true;
  return f;
}

// def has to be one of values; nothing here checks it. Without def the field has no default, as
// with the priorities and qaVerdict.
FieldSpec one_of(std::string name, Words values, std::optional<std::string_view> def = std::nullopt) {
  FieldSpec f = plain(std::move(name), FieldType::Enum);
  // The words are taken over into the field's own container here, so the caller may pass a
  // temporary array, as outline_edges does for its type.
  f.values.emplace(values.begin(), values.end());
  if (def) f.default_value = json::Value(std::string(*def));
  return f;
}

FieldSpec ref_to(std::string name, std::string collection) {
  FieldSpec f = plain(std::move(name), FieldType::Ref);
  f.ref = std::move(collection);
  return f;
}

// status and group_by name entries of fields by their text, so renaming a field means changing
// them too.
CollectionSpec spec(std::string id, std::string label, std::string item, std::optional<std::string> status,
                    CollectionOrder order, std::string presentation, std::optional<std::string> group_by,
                    std::vector<FieldSpec> fields) {
  CollectionSpec c;
  c.id = std::move(id);
  c.label = std::move(label);
  c.item = std::move(item);
  c.fields = std::move(fields);
  c.status = std::move(status);
  c.order = order;
  // hints starts out empty and must be created before its members are set.
  c.hints.emplace();
  c.hints->presentation = std::move(presentation);
  c.hints->group_by = std::move(group_by);
  return c;
}

}  // namespace

std::vector<CollectionSpec> builtin_specs() {
  using enum FieldType;
  constexpr auto M = CollectionOrder::Manual;
  // Built apart because no helper sets a default on a number; it is moved into the prd fields
  // below.
  FieldSpec level = plain("level", Number);
  level.default_value = json::Value(2);
  std::vector<CollectionSpec> out;
  out.push_back(spec("technology", "Technology", "choice", "status", M, "cards", "layer",
                     {required(plain("layer", String)), plain("why", Text), plain("rejected", List),
                      one_of("status", TECH_STATUSES, "proposed")}));
  // parent refers back to tasks itself, so a task can sit under another one.
  out.push_back(spec("tasks", "Tasks", "task", "status", M, "board", "status",
                     {plain("body", Markdown), one_of("status", TASK_STATUSES, "todo"), one_of("priority", TASK_PRIORITIES),
                      plain("stepId", String), plain("blockId", String), plain("assignee", String), plain("labels", List),
                      plain("due", Date), plain("checklist", Checklist), ref_to("prd", "prd"),
                      one_of("qaVerdict", QA_VERDICTS), plain("review", Json), plain("evidence", Json),
                      plain("qaNote", Text), ref_to("parent", "tasks"), one_of("kind", TASK_KINDS, "task"),
                      plain("estimate", Number)}));
  out.push_back(spec("scope", "Scoping", "card", "status", M, "cards", "facet",
                     {plain("body", Markdown), one_of("facet", SCOPE_FACETS, "other"),
                      one_of("status", SCOPE_STATUSES, "raw")}));
  out.push_back(spec("prd", "PRD", "section", "status", M, "list", std::nullopt,
                     {plain("body", Markdown), std::move(level), one_of("status", PRD_STATUSES, "draft"),
                      one_of("priority", PRD_PRIORITIES), plain("acceptance", Json)}));
  // An edge has no status and is listed by creation, not by hand. Its type has a single value that
  // is also the default, so it need not be spelled out.
  out.push_back(spec("outline_edges", "Outline edges", "edge", std::nullopt, CollectionOrder::Created, "table",
                     std::nullopt,
                     {required(ref_to("from", "tasks")), required(ref_to("to", "tasks")), plain("toProject", String),
                      one_of("type", std::array<std::string_view, 1>{"depends_on"}, "depends_on")}));
  // round is required and has no default, in line with brainstorm_create, which refuses a question
  // without one.
  out.push_back(spec("brainstorm", "Brainstorm", "question", "status", M, "list", "round",
                     {required(one_of("round", BRAINSTORM_ROUNDS)), plain("body", Markdown),
                      one_of("status", BRAINSTORM_STATUSES, "open"), plain("deferReason", Text)}));
  return out;
}

}  // namespace rez::collections
