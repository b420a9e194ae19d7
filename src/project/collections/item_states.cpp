/*
 * Holds one process-wide function pointer that supplies item states, and renders the states it
 * returns as a JSON object keyed by item id. set_item_states_source has to run first; until then
 * item_states answers an error, not an empty list.
 */
#include "project/collections/item_states.hpp"

#include <atomic>
#include <unordered_set>

namespace rez::collections {

namespace {

std::atomic<ItemStatesSource> g_source{nullptr};

}  // namespace

void set_item_states_source(ItemStatesSource source) { g_source.store(source, std::memory_order_release); }

Result<std::vector<ItemState>> item_states(const std::filesystem::path& root, std::string_view project_id) {
  // Read once into a local, so the null check and the call use the same pointer even if another
  // thread rewires it in between.
  ItemStatesSource source = g_source.load(std::memory_order_acquire);
  if (!source) return std::unexpected(to_error("item states are not available in this program"));
  return source(root, project_id);
}

json::Object item_states_object(std::vector<ItemState> states) {
  json::Object out;
  std::unordered_set<std::string> seen;
  seen.reserve(states.size());
  for (ItemState& s : states) {
    json::Object one;
    if (s.derived_status) {
      one.push_back("derivedStatus", std::move(*s.derived_status));
      one.push_back("done", s.done);
      one.push_back("total", s.total);
    }
    one.push_back("ready", s.ready);
    json::Array by;
    by.reserve(s.blocked_by.size());
    for (std::string& b : s.blocked_by) by.emplace_back(std::move(b));
    one.push_back("blockedBy", json::Value(std::move(by)));
    // insert copies the id, so it is still whole when it is moved into the object.
    if (seen.insert(s.id).second) out.push_back(std::move(s.id), json::Value(std::move(one)));
    else out.set(std::move(s.id), json::Value(std::move(one)));
  }
  return out;
}

}  // namespace rez::collections
