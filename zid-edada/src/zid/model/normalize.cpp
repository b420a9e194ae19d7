#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/text/text.hpp"
#include "zid/model/model.hpp"
#include "zid/registry/registry.hpp"
#include "zid/graph_util/graph_util.hpp"

namespace rez::model {

namespace {
// Keeps the first place of each key and the last value given for it.
template <class T, class Key>
void normalize_merge(std::vector<T>& items, Key key) {
  {
    // Most batches name each key once: then nothing moves.
    std::unordered_set<std::string_view> seen;
    seen.reserve(items.size());
    bool twice = false;
    for (const T& item : items)
      if (!seen.insert(key(item)).second) {
        twice = true;
        break;
      }
    if (!twice) return;
  }
  std::vector<T> out;
  std::unordered_map<std::string, std::size_t> at;
  for (T& item : items) {
    auto [it, fresh] = at.emplace(key(item), out.size());
    if (fresh) out.push_back(std::move(item));
    else out[it->second] = std::move(item);
  }
  items = std::move(out);
}
}  // namespace

Result<std::vector<std::string>> normalize_batch(
    Batch& batch, const registry::Registry& reg, const std::function<bool(std::string_view)>& exists) {
  for (Node& n : batch.nodes) {
    const registry::Kind* k = reg.kind(n.kind);
    if (!k)
      return fail("unknown node kind '" + n.kind + "' (id " + n.id +
                       ") \xE2\x80\x94 add it to kg-registry.json or fix the source");
    n.family = k->family;
    if (n.status) n.status = text::to_lower(*n.status);
    n.summary = std::string(text::truncate_chars(text::trim(n.summary), 280));
    n.hash = node_hash(n.title, n.summary, n.status, n.props);
  }
  normalize_merge(batch.nodes, [](const Node& n) -> const std::string& { return n.id; });
  std::unordered_map<std::string_view, bool> in_batch;
  for (const Node& n : batch.nodes) in_batch.emplace(n.id, true);

  std::vector<std::string> warnings;
  std::vector<Edge> kept;
  kept.reserve(batch.edges.size());
  for (Edge& e : batch.edges) {
    if (!reg.rel(e.rel))
      return fail("unknown edge rel '" + e.rel + "' (" + e.from + " -> " + e.to +
                       ") \xE2\x80\x94 add it to kg-registry.json or fix the source");
    auto there = [&](const std::string& id) { return in_batch.contains(id) || (exists && exists(id)); };
    const bool from_ok = there(e.from);
    if (!from_ok || !there(e.to)) {
      warnings.push_back("dropped edge " + e.from + " --" + e.rel + "--> " + e.to + ": endpoint '" +
                         (from_ok ? e.to : e.from) + "' does not exist");
      continue;
    }
    e.id = edge_key(e.from, e.rel, e.to);
    kept.push_back(std::move(e));
  }
  batch.edges = std::move(kept);
  normalize_merge(batch.edges, [](const Edge& e) -> const std::string& { return e.id; });

  for (Chunk& c : batch.chunks) {
    c.id = chunk_id(c.node_id, c.ord);
    c.hash = graph_util::sha256_hex(c.text);
  }
  normalize_merge(batch.chunks, [](const Chunk& c) -> const std::string& { return c.id; });
  return warnings;
}

}  // namespace rez::model
