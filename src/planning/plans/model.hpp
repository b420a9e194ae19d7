#pragma once
// A plan: a project of type "plan" (family "planning") whose task records
// are its items, whose depends_on outline edges are its dependencies and
// whose plan_fields, plan_views and plan_links records are its custom
// fields, saved views and the projects made from it. The rows every plan
// answer carries, the walk up an item's parents, and the id of a new plan.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/schedule/item_rules.hpp"
#include "v2/project_records/records.hpp"
#include "v2/edges/records.hpp"
#include "v2/tasks/task.hpp"

namespace rez::plans {

namespace fs = std::filesystem;

// The plan object: id, title, family "planning", type (the project's type,
// "plan" when it has none), parentId, description (its summary), createdAt
// (always null).
struct PlanObject {
  std::string id;
  std::string title;
  std::string family = "planning";
  std::string type;
  std::optional<std::string> parent_id;
  std::optional<std::string> description;
  json::Value created_at;
  static const json::Record<PlanObject>& json_record();
};
PlanObject plan_json(const project::Meta& meta);

// One item as the plan read shows it; `order` is the caller's index.
struct ItemRow {
  std::string id;
  std::string title;
  std::optional<std::string> body;
  std::string kind;
  std::string status;
  std::optional<std::string> parent;
  std::optional<std::string> assignee;
  std::optional<double> estimate;
  std::optional<std::string> priority;
  std::vector<std::string> labels;
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<double> duration;
  json::Value baseline;
  json::Value fields;  // an object of custom values by field id
  std::vector<project::Link> links;
  std::uint64_t order = 0;
  std::string created_at;
  std::optional<std::string> updated_at;
  static const json::Record<ItemRow>& json_record();
};
ItemRow item_json(const v2_tasks::Task& t, std::uint64_t order);

// One custom field definition as the plan read shows it.
struct FieldRow {
  std::string id;
  std::string name;
  std::string type;
  std::vector<std::string> options;
  bool required = false;
  std::uint64_t order = 0;
  json::Value created_at;
  json::Value updated_at;
  static const json::Record<FieldRow>& json_record();
};
FieldRow field_json(const schedule::PlanFieldDef& def, std::uint64_t order);

// One dependency (a depends_on outline edge).
struct DependencyRow {
  std::string id;
  std::string from;
  std::string to;
  std::optional<std::string> to_project;
  std::string dep_type;
  std::int64_t lag = 0;
  std::string created_at;
  std::optional<std::string> updated_at;
  static const json::Record<DependencyRow>& json_record();
};
DependencyRow dependency_json(const edges::Edge& e);

// The parent chain above an item, nearest first, at most 32 ids; the walk
// stops at a missing item, a root or a parent already met.
using ItemLookup = std::function<const v2_tasks::Task*(std::string_view id)>;
std::vector<std::string> ancestors(const ItemLookup& lookup, std::string_view id);

// A free project id made from a plan's title: lower-cased, every character
// but an ASCII letter or digit a separator, pieces joined by "-", at most
// 40 bytes, "plan" when nothing is left; "-2", "-3", ... while the id is
// taken or is "import".
Result<std::string> id_from_title(const fs::path& root, std::string_view title);

}  // namespace rez::plans
