/*
 * Decides from the target's own meta whether a copy is due, then runs it so that a broken-off run
 * can be told from a finished one. Each outcome that settles the project leaves a label in
 * `imported_from`, and a later call reads that label first. A label ending in " (importing)" means
 * an earlier run stopped midway: the copy then starts again from the first node, not from where it
 * stopped. The old store is only read.
 */
#include "kg/zavava/import.hpp"

#include <map>

namespace rez::zavava {

Result<bool> import_old_store(graph_store::GraphStore& old, std::string_view label, graph_store::GraphStore& target) {
  const std::string name(label);
  auto meta = target.meta();
  if (!meta) return std::unexpected(meta.error());
  const bool interrupted = meta->imported_from && meta->imported_from->ends_with(" (importing)");
  if (meta->imported_from && !interrupted) return false;
  // Captures `meta` by reference, so each mark writes back whatever `meta` holds at that moment,
  // including the fields filled in after the copy.
  auto mark = [&](std::string value) -> Status {
    meta->imported_from = std::move(value);
    return target.put_meta(*meta);
  };
  auto snap = old.snapshot();
  if (!snap) return std::unexpected(snap.error());
  if (snap->nodes.empty()) {
    if (auto put = mark(name + " (empty)"); !put) return std::unexpected(put.error());
    return false;
  }
  // After an interrupted run the target's nodes may be that run's own, so they don't count as a
  // graph it already held.
  if (!interrupted) {
    auto stats = target.stats();
    if (!stats) return std::unexpected(stats.error());
    if (stats->nodes != 0) {
      if (auto put = mark(name + " (not copied: the daemon already held a graph)"); !put)
        return std::unexpected(put.error());
      return false;
    }
  }
  auto old_meta = old.meta();
  if (!old_meta) return std::unexpected(old_meta.error());
  // Must come before the first batch: a run that died with nodes written but no mark would look
  // next time like a graph of the service's own, and never be completed.
  if (auto put = mark(name + " (importing)"); !put) return std::unexpected(put.error());

  auto lite = old.all_chunks_lite();
  if (!lite) return std::unexpected(lite.error());
  std::map<std::string, std::vector<std::string>, std::less<>> chunk_ids;
  for (auto& c : *lite) chunk_ids[c.node_id].push_back(std::move(c.id));
  lite->clear();

  // 1,000 nodes go as 400, 400 and 200.
  for (std::size_t at = 0; at < snap->nodes.size(); at += kImportNodes) {
    std::vector<std::string> ids, cids;
    for (std::size_t i = at; i < std::min(at + kImportNodes, snap->nodes.size()); ++i) {
      ids.push_back(snap->nodes[i].id);
      if (auto it = chunk_ids.find(snap->nodes[i].id); it != chunk_ids.end())
        cids.insert(cids.end(), it->second.begin(), it->second.end());
    }
    model::Batch b;
    auto nodes = old.nodes(ids);
    if (!nodes) return std::unexpected(nodes.error());
    b.nodes = std::move(*nodes);
    if (!cids.empty()) {
      auto chunks = old.chunks(cids);
      if (!chunks) return std::unexpected(chunks.error());
      b.chunks = std::move(*chunks);
    }
    if (auto applied = target.apply(b); !applied) return std::unexpected(applied.error());
  }
  // Edges wait until every node batch is applied.
  for (std::size_t at = 0; at < snap->edges.size(); at += kImportEdges) {
    model::Batch b;
    const auto end = std::min(at + kImportEdges, snap->edges.size());
    b.edges.assign(snap->edges.begin() + static_cast<std::ptrdiff_t>(at),
                   snap->edges.begin() + static_cast<std::ptrdiff_t>(end));
    if (auto applied = target.apply(b); !applied) return std::unexpected(applied.error());
  }

  // Read again after the batches, so that the final mark doesn't write back the meta as it stood
  // before them.
  auto now = target.meta();
  if (!now) return std::unexpected(now.error());
  meta = std::move(now);
  meta->cursors = old_meta->cursors;
  meta->sources_enabled = old_meta->sources_enabled;
  meta->built_at = old_meta->built_at;
  meta->last_job = old_meta->last_job;
  meta->warnings = old_meta->warnings;
  meta->code_engine = old_meta->code_engine;
  if (auto put = mark(name); !put) return std::unexpected(put.error());
  return true;
}

}  // namespace rez::zavava
