// The project's graph store as the mirror reads it.
#include "base/json/record.hpp"
#include "kg/age/age.hpp"
#include "zid/graph_store/graph_store.hpp"

namespace rez::age {

// The reader's two callbacks hold a reference to `store`, so the store must outlive the reader and
// every copy of it. Each callback turns the store's records into JSON values and hands a store
// error on unchanged, before any output is built.
GraphReader reader_of(graph_store::GraphStore& store) {
  GraphReader r;
  r.get_nodes = [&store](const std::set<std::string>& ids) -> Result<json::Array> {
    // Copying from the set gives the store sorted ids without duplicates.
    auto nodes = store.nodes(std::vector<std::string>(ids.begin(), ids.end()));
    if (!nodes) return std::unexpected(nodes.error());
    json::Array out;
    out.reserve(nodes->size());
    for (const auto& n : *nodes) out.push_back(json::to_value(n));
    return out;
  };
  r.snapshot = [&store]() -> Result<std::pair<json::Array, json::Array>> {
    auto snap = store.snapshot();
    if (!snap) return std::unexpected(snap.error());
    json::Array nodes, edges;
    nodes.reserve(snap->nodes.size());
    for (const auto& n : snap->nodes) nodes.push_back(json::to_value(n));
    edges.reserve(snap->edges.size());
    for (const auto& e : snap->edges) edges.push_back(json::to_value(e));
    return std::pair{std::move(nodes), std::move(edges)};
  };
  return r;
}

}  // namespace rez::age
