/*
 * Reads a plan's custom field definitions and puts them behind callbacks of an ItemContext.
 * Building the context reads nothing: the project and the records are fetched when a rule calls
 * has_plan_fields or defs.
 */
#include "project/collections/plan_items.hpp"

#include <algorithm>

#include "project/collections/list.hpp"
#include "project/collections/load.hpp"

namespace rez::collections {

RecordResult<std::vector<schedule::PlanFieldDef>> plan_field_defs(const std::filesystem::path& root,
                                                                  std::string_view pid) {
  auto resolved = resolve(root, pid, "plan_fields");
  if (!resolved) {
    // An undeclared plan_fields collection means no definitions; other resolve errors go to the
    // caller unchanged.
    if (resolved.error().kind == RecordError::Kind::NotFound) return std::vector<schedule::PlanFieldDef>{};
    return std::unexpected(resolved.error());
  }
  if (!std::holds_alternative<project::CollectionSpec>(*resolved)) return std::vector<schedule::PlanFieldDef>{};
  auto loaded = load_records(root, pid, "plan_fields");
  if (!loaded) return std::unexpected(store_error(loaded.error()));
  return schedule::field_defs_from_records(loaded->doc.records);
}

schedule::ItemContext plan_item_context(const std::filesystem::path& root, std::string_view pid,
                                        std::function<RecordResult<const project::Project*>()> project, bool is_patch,
                                        std::optional<std::string> kind_set) {
  schedule::ItemContext cx;
  cx.is_patch = is_patch;
  cx.kind_set = std::move(kind_set);
  cx.has_plan_fields = [project]() -> RecordResult<bool> {
    auto p = project();
    if (!p) return std::unexpected(p.error());
    const project::Project& doc = **p;
    if (doc.meta.project_type && *doc.meta.project_type == "plan") return true;
    return std::any_of(doc.collections.begin(), doc.collections.end(),
                       [](const project::CollectionSpec& c) { return c.id == "plan_fields"; });
  };
  // The definitions are read once per write, however many rules ask.
  auto cached = std::make_shared<std::optional<RecordResult<std::vector<schedule::PlanFieldDef>>>>();
  // root and pid are copied because the callback can outlive the arguments. The outer optional
  // tells "not yet read" from "read", so a failed read is kept as well and given to later callers;
  // the shared pointer lets copies of the callback use one result.
  cx.defs = [root, id = std::string(pid), cached]() {
    if (!*cached) *cached = plan_field_defs(root, id);
    return **cached;
  };
  return cx;
}

}  // namespace rez::collections
