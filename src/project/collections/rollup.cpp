// The roll-up of phases, epics and stories: counts over every task below
// them and a derived status, as the item states give them.
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "project/collections/item_states.hpp"
#include "project/collections/views.hpp"
#include "project/collections/task_tree.hpp"

namespace rez::collections {

namespace {

using Wanted = std::vector<std::pair<json::Object*, std::string_view>>;  // a container's record, its id

void roll_up(const std::filesystem::path& root, std::string_view project_id, const Wanted& wanted) {
  if (wanted.empty()) return;
  TaskRollups rollups;
  if (!rollups.read(root, project_id)) return;
  for (auto [o, id] : wanted) rollups.apply(*o, id);
}

}  // namespace

bool TaskRollups::read(const std::filesystem::path& root, std::string_view project_id) {
  auto got = item_states(root, project_id);
  if (!got) return false;
  states_ = std::move(*got);
  by_id_.clear();
  // The containers' states by id; a repeated id takes the later item's.
  for (const ItemState& s : states_)
    if (s.derived_status) by_id_[s.id] = &s;
    else by_id_.erase(s.id);
  return true;
}

void TaskRollups::apply(json::Object& record, std::string_view id) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  const ItemState& s = *it->second;
  record.set("derivedStatus", *s.derived_status);
  record.set("rollup", json::Value(json::Object{{"done", s.done}, {"total", s.total}}));
}

void apply_rollup(const std::filesystem::path& root, std::string_view project_id, json::Array& records) {
  Wanted wanted;
  for (auto& r : records) {
    const json::Value* f = r.find("fields");
    const json::Value* k = f ? f->find("kind") : nullptr;
    const json::Value* id = r.find("id");
    if (k && k->is_string() && is_container_kind(k->as_string()) && id && id->is_string() && r.get_object())
      wanted.emplace_back(r.get_object(), id->as_string());
  }
  roll_up(root, project_id, wanted);
}

void apply_rollup(const std::filesystem::path& root, std::string_view project_id,
                  const std::vector<v2_tasks::TaskPtr>& tasks, json::Array& records) {
  Wanted wanted;  // by the stored kind and id: the records are not searched
  for (std::size_t i = 0; i < tasks.size() && i < records.size(); ++i)
    if (is_container_kind(tasks[i]->task.kind) && records[i].get_object())
      wanted.emplace_back(records[i].get_object(), tasks[i]->task.id);
  roll_up(root, project_id, wanted);
}

}  // namespace rez::collections
