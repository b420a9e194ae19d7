// The node and edge views with provenance: the library's authored JSON
// forms, the node's locator moved behind its record members.
#include "server/stores.hpp"
#include "zid/authored/authored.hpp"

namespace rez::zavava_server {

json::Value node_view(const sqlite::StoredNode& n) {
  json::Value v = authored::stored_node_json(n);
  auto& m = v.as_object().members();
  std::size_t end = 0;  // one past the record's own members
  while (end < m.size() && m[end].first != "createdBy") ++end;
  json::Value locator;
  for (std::size_t i = 0; i < end; ++i) {
    if (m[i].first != "origin") continue;
    locator = std::move(m[i].second);
    if (i + 1 != end) m[i] = std::move(m[end - 1]);
    m.erase(m.begin() + static_cast<std::ptrdiff_t>(end - 1));
    --end;
    m.insert(m.begin() + static_cast<std::ptrdiff_t>(end), json::Member("locator", std::move(locator)));
    break;
  }
  return v;
}

// The weight widened to 64 bits first, as every view built in memory is.
json::Value edge_view(const sqlite::StoredEdge& e) {
  json::Value v = authored::stored_edge_json(e);
  if (json::Value* w = v.as_object().find("weight")) *w = json::Value(static_cast<double>(e.edge.weight));
  return v;
}

}  // namespace rez::zavava_server
