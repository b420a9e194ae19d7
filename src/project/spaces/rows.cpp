#include "project/spaces/rows.hpp"

namespace rez::spaces {

json::Object entry_view(const std::optional<std::string>& id, const std::optional<std::string>& name) {
  json::Object o;
  o.push_back("id", id ? json::Value(*id) : json::Value(nullptr));
  o.push_back("name", name ? json::Value(*name) : json::Value(nullptr));
  return o;
}

std::vector<json::Value> items_below(std::vector<std::pair<std::uint64_t, json::Value>> items, std::uint64_t limit) {
  std::vector<json::Value> out;
  for (auto& [order, item] : items)
    if (order < limit) out.push_back(std::move(item));
  return out;
}

}  // namespace rez::spaces
