// The roll-up of phases, epics and stories: counts over every task below
// them and a derived status, as the item states give them.
#include <string_view>
#include <unordered_map>
#include <vector>

#include "project/collections/item_states.hpp"
#include "project/collections/views.hpp"
#include "project/collections/task_tree.hpp"

namespace rez::collections {

namespace {

bool wants_rollup(const json::Value& rec) {
  const json::Value* f = rec.find("fields");
  const json::Value* k = f ? f->find("kind") : nullptr;
  return k && k->is_string() && is_container_kind(k->as_string());
}

}  // namespace

void apply_rollup(const std::filesystem::path& root, std::string_view project_id, json::Array& records) {
  std::vector<json::Value*> wanted;  // each record's kind is looked at once
  for (auto& r : records)
    if (wants_rollup(r)) wanted.push_back(&r);
  if (wanted.empty()) return;
  auto states = item_states(root, project_id);
  if (!states) return;
  // The containers' states by id; a repeated id takes the later item's.
  std::unordered_map<std::string_view, const ItemState*> by_id;
  for (const ItemState& s : *states)
    if (s.derived_status) by_id[s.id] = &s;
    else by_id.erase(s.id);
  for (json::Value* r : wanted) {
    json::Object* o = r->get_object();
    const json::Value* id = r->find("id");
    if (!o || !id || !id->is_string()) continue;
    auto it = by_id.find(id->as_string());
    if (it == by_id.end()) continue;
    const ItemState& s = *it->second;
    o->set("derivedStatus", *s.derived_status);
    o->set("rollup", json::Value(json::Object{{"done", s.done}, {"total", s.total}}));
  }
}

}  // namespace rez::collections
