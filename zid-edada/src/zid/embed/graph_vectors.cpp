/*
 * Adapts a knowledge-graph store to the interface of the vector pass: chunks go out as id, hash
 * and text, and vectors come back under their chunk id and hash.
 */
#include "zid/embed/graph_vectors.hpp"

#include "zid/graph_store/graph_store.hpp"

namespace rez::embed {

Result<std::vector<PendingChunk>> GraphStoreVectors::pending_chunks(const std::string& model, std::size_t n) {
  auto chunks = store_.chunks_missing_embedding(model, n);
  if (!chunks) return std::unexpected(chunks.error());
  std::vector<PendingChunk> out;
  out.reserve(chunks->size());
  // The store's list belongs to this call, so its strings are moved out rather than copied.
  for (auto& c : *chunks) out.push_back({std::move(c.id), std::move(c.hash), std::move(c.text)});
  return out;
}

Status GraphStoreVectors::put_vectors(const std::string& model, std::vector<VectorItem> items) {
  std::vector<graph_store::Embedding> out;
  out.reserve(items.size());
  for (auto& i : items) out.push_back({std::move(i.chunk_id), std::move(i.hash), std::move(i.vector)});
  return store_.put_embeddings(model, out);
}

Status GraphStoreVectors::flush() { return store_.flush(); }

}  // namespace rez::embed
