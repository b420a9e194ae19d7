#pragma once
// The record envelope every collection read, create and patch hands out:
// {id, kind, title, [body], [index], fields, origin, [createdAt], updatedAt,
// [derivedStatus, rollup], [format]}, built per collection from its loaded
// record. Views are pure; the roll-up reads the project's tasks and edges.
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/value.hpp"
#include "project/collections/item_states.hpp"
#include "v2/edges/edges.hpp"
#include "v2/item_files/records.hpp"
#include "v2/tasks/task.hpp"

namespace rez::project {
struct TechChoice;
}

namespace rez::collections {

inline constexpr std::array<std::string_view, 17> INDEX_COLUMNS = {
    "id",       "title",    "updatedAt", "status", "parent", "labels",    "kind",          "priority", "assignee",
    "estimate", "stepId",   "blockId",   "prd",    "due",    "qaVerdict", "evidenceCount", "review"};

// tasks: kind "task" always (the plan kind is fields.kind).
json::Value task_view(const v2_tasks::Task& t);
// The compact row of the index view: cells in INDEX_COLUMNS order, trailing
// nulls dropped but never fewer than four cells.
json::Value task_index_row(const v2_tasks::Task& t);

json::Value scope_card_view(const item_file::ScopeCard& c);
json::Value tech_choice_view(const project::TechChoice& c);
// A requirement section with its display number.
json::Value prd_section_view(const item_file::PrdSection& s, std::string_view index);
// One display number per section: a level-2 section after a lower level is
// "<group>.<sub>", every other section starts the next group.
std::vector<std::string> outline_numbers(const std::vector<item_file::PrdSection>& sections);
json::Value brainstorm_question_view(const item_file::BrainstormQuestion& q);
json::Value edge_view(const edges::Edge& e);
// A declared collection's record (its stored JSON object) as an envelope.
json::Value record_view(std::string_view collection, const json::Value& record);

// The derived status and done/total counts of every phase, epic and story
// among `records` (task envelopes), from the project's item states. Records
// of other kinds are untouched; states that cannot be had leave the list as
// it is. With `tasks`, the records are their envelopes, one each, in order.
void apply_rollup(const std::filesystem::path& root, std::string_view project_id, json::Array& records);
// The same roll-ups one record at a time: read once, then applied to each
// container's envelope (by its stored id) as it is made.
class TaskRollups {
 public:
  // False when the item states cannot be had (the records stay as they are).
  bool read(const std::filesystem::path& root, std::string_view project_id);
  void apply(json::Object& record, std::string_view id) const;

 private:
  std::vector<ItemState> states_;
  std::unordered_map<std::string_view, const ItemState*> by_id_;
};
void apply_rollup(const std::filesystem::path& root, std::string_view project_id,
                  const std::vector<v2_tasks::TaskPtr>& tasks, json::Array& records);

}  // namespace rez::collections
