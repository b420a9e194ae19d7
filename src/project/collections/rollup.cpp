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
  auto states = item_states(root, project_id);
  if (!states) return;
  // The containers' states by id; a repeated id takes the later item's.
  std::unordered_map<std::string_view, const ItemState*> by_id;
  for (const ItemState& s : *states)
    if (s.derived_status) by_id[s.id] = &s;
    else by_id.erase(s.id);
  for (auto [o, id] : wanted) {
    auto it = by_id.find(id);
    if (it == by_id.end()) continue;
    const ItemState& s = *it->second;
    o->set("derivedStatus", *s.derived_status);
    o->set("rollup", json::Value(json::Object{{"done", s.done}, {"total", s.total}}));
  }
}

}  // namespace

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
