#pragma once
// Small per-item steps the workspace operations apply to their lists: the
// short {id, name} view of a workspace, items kept below an order limit,
// set difference and the "any entry but this one" test.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace rez::spaces {

// {id, name} of one workspace, each null when absent.
json::Object entry_view(const std::optional<std::string>& id, const std::optional<std::string>& name);

// The items whose order number is below `limit`, in the order given.
std::vector<json::Value> items_below(std::vector<std::pair<std::uint64_t, json::Value>> items, std::uint64_t limit);

// Yes when `item` is one of `first` and none of `second`.
template <class Item, class First, class Second>
bool in_first_not_second(const Item& item, const First& first, const Second& second) {
  return std::find(first.begin(), first.end(), item) != first.end() &&
         std::find(second.begin(), second.end(), item) == second.end();
}

// Yes when the entry's id differs from `id` (the entries a removal keeps).
inline bool is_other_entry(std::string_view entry_id, std::string_view id) { return entry_id != id; }

}  // namespace rez::spaces
