/*
 * Describes three report types to the JSON layer and answers narrow questions about a graph by
 * cutting down broader reads. Names and edges come from snapshot(), chunk texts from
 * all_chunks_lite() and totals from stats(). An error from the underlying read is handed on
 * unchanged.
 */
#include "zid/graph_store/graph_store.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/json/record.hpp"

namespace rez::graph_store {

// The quoted names are the JSON keys, so renaming one changes the external form even if the member
// keeps its name. The static local is built on the first call and lives on, which keeps the
// returned reference valid.
const json::Record<ApplyReport>& ApplyReport::json_record() {
  static const auto r = json::record<ApplyReport>(
      "ApplyReport", json::field("nodesUpserted", &ApplyReport::nodes_upserted),
      json::field("edgesUpserted", &ApplyReport::edges_upserted),
      json::field("chunksUpserted", &ApplyReport::chunks_upserted),
      json::field("nodesDeleted", &ApplyReport::nodes_deleted),
      json::field("chunksKeptEmbedding", &ApplyReport::chunks_kept_embedding));
  return r;
}

const json::Record<Stats>& Stats::json_record() {
  static const auto r = json::record<Stats>(
      "Stats", json::field("nodes", &Stats::nodes), json::field("edges", &Stats::edges),
      json::field("chunks", &Stats::chunks), json::field("embedded", &Stats::embedded),
      json::field("perKind", &Stats::per_kind), json::field("perSource", &Stats::per_source),
      json::field("builtAt", &Stats::built_at), json::field("backend", &Stats::backend),
      json::field("vectors", &Stats::vectors), json::field("model", &Stats::model), json::field("dims", &Stats::dims),
      json::field("bytes", &Stats::bytes));
  return r;
}

const json::Record<Presence>& Presence::json_record() {
  static const auto r = json::record<Presence>("Presence", json::field("chunks", &Presence::chunks),
                                               json::field("vectors", &Presence::vectors));
  return r;
}

// The callback runs once, before the return, with all texts together, and not at all if the chunks
// cannot be read. The vector is local, so the callback must copy whatever it wants to keep.
Answer<void> GraphStore::read_chunk_texts(const std::function<void(const std::vector<ChunkText>&)>& read) {
  auto chunks = all_chunks_lite();
  if (!chunks) return std::unexpected(chunks.error());
  std::vector<ChunkText> texts;
  texts.reserve(chunks->size());
  for (const auto& c : *chunks) texts.push_back({c.node_id, c.text});
  read(texts);
  return {};
}

Answer<NodeNames> GraphStore::node_names() {
  auto snap = snapshot();
  if (!snap) return std::unexpected(snap.error());
  auto out = std::make_shared<std::vector<NodeName>>();
  out->reserve(snap->nodes.size());
  // The strings are moved out of the local snapshot, which must not be used for names afterwards.
  for (auto& n : snap->nodes) out->push_back({std::move(n.id), std::move(n.kind), std::move(n.title)});
  std::sort(out->begin(), out->end(), [](const NodeName& a, const NodeName& b) { return a.id < b.id; });
  return NodeNames(std::move(out));
}

// Costs a whole snapshot however few ids are asked for. Repeated ids do not repeat edges, and an
// empty list gives an empty result.
Answer<std::vector<model::Edge>> GraphStore::edges_from(const std::vector<std::string>& ids) {
  auto snap = snapshot();
  if (!snap) return std::unexpected(snap.error());
  // The set holds views into ids, not copies, which is sound because ids outlives the call.
  const std::unordered_set<std::string_view> from(ids.begin(), ids.end());
  std::vector<model::Edge> out;
  for (auto& e : snap->edges)
    if (from.contains(e.from)) out.push_back(std::move(e));
  // Edges with equal ids keep their snapshot order.
  std::stable_sort(out.begin(), out.end(), [](const model::Edge& a, const model::Edge& b) { return a.id < b.id; });
  return out;
}

// Filtering in place keeps the order by id from edges_from.
Answer<std::vector<model::Edge>> GraphStore::rel_edges_from(const std::vector<std::string>& ids, std::string_view rel) {
  auto out = edges_from(ids);
  if (out) std::erase_if(*out, [&](const model::Edge& e) { return e.rel != rel; });
  return out;
}

Answer<Counts> GraphStore::counts() {
  auto s = stats();
  if (!s) return std::unexpected(s.error());
  return Counts{s->nodes, s->edges, s->chunks};
}

}  // namespace rez::graph_store

REZ_JSON_RECORD(rez::graph_store::ApplyReport);
REZ_JSON_RECORD(rez::graph_store::Stats);
REZ_JSON_RECORD(rez::graph_store::Presence);
