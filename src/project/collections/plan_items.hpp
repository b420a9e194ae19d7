#pragma once
// What the checks of a plan item's schedule part and custom fields ask of
// the project a task write goes to: whether it takes custom fields and its
// definitions, each read only when a rule asks.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "v2/schedule/item_rules.hpp"
#include "project/collections/fields.hpp"
#include "v2/project_records/records.hpp"

namespace rez::collections {

// The project's custom field definitions in stored order: the records of
// its plan_fields collection, none when it declares no such collection.
RecordResult<std::vector<schedule::PlanFieldDef>> plan_field_defs(const std::filesystem::path& root,
                                                                  std::string_view pid);

// The context of one task write: `project` gives the project document when
// asked; `kind_set` is the kind the write sets, if any.
schedule::ItemContext plan_item_context(const std::filesystem::path& root, std::string_view pid,
                                        std::function<RecordResult<const project::Project*>()> project, bool is_patch,
                                        std::optional<std::string> kind_set);

}  // namespace rez::collections
