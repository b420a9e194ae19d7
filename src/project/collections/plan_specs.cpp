/*
 * Builds three fixed collection declarations and adds the missing ones to a project of type plan.
 * Each builder starts from manual_spec, which sets manual order and the display hints, then pushes
 * its fields in order, made by spec_field. ensure_plan_collections matches by id alone, so a
 * second run on the same list adds nothing.
 */
#include <algorithm>
#include <string_view>

#include "project/collections/plan_specs.hpp"

namespace rez::plans {

namespace {

using project::CollectionSpec;
using project::FieldSpec;
using project::FieldType;

FieldSpec spec_field(std::string name, FieldType type, std::string label) {
  FieldSpec f;
  f.name = std::move(name);
  f.type = type;
  f.label = std::move(label);
  return f;
}

CollectionSpec manual_spec(std::string id, std::string label, std::string item, std::string presentation,
                           std::string title_label) {
  CollectionSpec c;
  c.id = std::move(id);
  c.label = std::move(label);
  c.item = std::move(item);
  c.order = project::CollectionOrder::Manual;
  project::Hints h;
  h.presentation = std::move(presentation);
  h.title_label = std::move(title_label);
  c.hints = std::move(h);
  return c;
}

// Looks at the id and nothing else: a project's own plan_fields with quite different fields still
// counts as declared.
bool declares(const std::vector<CollectionSpec>& specs, std::string_view id) {
  return std::any_of(specs.begin(), specs.end(), [&](const CollectionSpec& c) { return c.id == id; });
}

}  // namespace

CollectionSpec plan_fields_spec() {
  CollectionSpec c = manual_spec("plan_fields", "Custom fields", "field", "table", "Field name");
  FieldSpec type = spec_field("type", FieldType::Enum, "Type");
  type.values = std::vector<std::string>{"text", "number", "select", "multiSelect", "date", "person", "url", "checkbox"};
  // The default has to stay one of the values listed above; change the two together.
  type.default_value = json::Value("text");
  c.fields.push_back(std::move(type));
  // Only the label says which types use the options; the declaration gives the field to each
  // record whatever its type.
  c.fields.push_back(spec_field("options", FieldType::List, "Options (select, multi-select)"));
  c.fields.push_back(spec_field("required", FieldType::Bool, "Required on epics, stories and tasks"));
  return c;
}

CollectionSpec plan_views_spec() {
  CollectionSpec c = manual_spec("plan_views", "Saved views", "view", "list", "View name");
  FieldSpec kind = spec_field("kind", FieldType::Enum, "View");
  kind.values = std::vector<std::string>{"list", "board", "table", "gantt", "roadmap", "calendar"};
  kind.default_value = json::Value("list");
  c.fields.push_back(std::move(kind));
  // filters, sort and widths are Json fields, so this declaration fixes no inner shape for them.
  c.fields.push_back(spec_field("filters", FieldType::Json, "Filters"));
  c.fields.push_back(spec_field("groupBy", FieldType::String, "Group by"));
  c.fields.push_back(spec_field("sort", FieldType::Json, "Sort"));
  c.fields.push_back(spec_field("columns", FieldType::List, "Columns"));
  c.fields.push_back(spec_field("widths", FieldType::Json, "Column widths"));
  c.fields.push_back(spec_field("scale", FieldType::String, "Scale"));
  return c;
}

CollectionSpec plan_links_spec() {
  CollectionSpec c = manual_spec("plan_links", "Projects made from this plan", "project link", "list", "Project");
  c.fields.push_back(spec_field("project", FieldType::String, "Project"));
  c.fields.push_back(spec_field("items", FieldType::List, "Plan items it was made from"));
  c.fields.push_back(spec_field("docs", FieldType::List, "Plan documents copied into it"));
  c.fields.push_back(spec_field("ackedRev", FieldType::String, "Plan revision it last acknowledged"));
  c.fields.push_back(spec_field("ackedState", FieldType::Json, "What it acknowledged"));
  return c;
}

void ensure_plan_collections(std::vector<CollectionSpec>& specs, const project::Project& project) {
  // A project without a type is treated like one of another type; the optional is tested before it
  // is read.
  if (!project.meta.project_type || *project.meta.project_type != "plan") return;
  // Each test sees the list as it stands: one that holds only plan_views gains plan_fields and
  // then plan_links, both placed after it.
  if (!declares(specs, "plan_fields")) specs.push_back(plan_fields_spec());
  if (!declares(specs, "plan_views")) specs.push_back(plan_views_spec());
  if (!declares(specs, "plan_links")) specs.push_back(plan_links_spec());
}

}  // namespace rez::plans
