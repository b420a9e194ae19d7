#pragma once
// The vector pass over a knowledge-graph store: the chunks lacking a
// current vector for a model come from the store, and their vectors go
// back into it.
#include "zid/embed/embed.hpp"

namespace rez::graph_store {
class GraphStore;
}

namespace rez::embed {

class GraphStoreVectors final : public VectorStore {
 public:
  explicit GraphStoreVectors(graph_store::GraphStore& store) : store_(store) {}
  Result<std::vector<PendingChunk>> pending_chunks(const std::string& model, std::size_t n) override;
  Status put_vectors(const std::string& model, std::vector<VectorItem> items) override;
  Status flush() override;

 private:
  graph_store::GraphStore& store_;
};

}  // namespace rez::embed
