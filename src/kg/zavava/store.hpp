#pragma once
// A project's knowledge-graph store kept in the code-graph service: every
// operation is one POST to /v1/projects/<id>/store naming the operation in
// `op`. A batch too large for one request is cut into parts that each fit,
// nodes before chunks before edges and the deletions last, or, for a batch
// that re-sends a whole source, the batch without its text first (the sweep
// needs every node and edge in one call) and then the text, each node with
// its chunks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kg/zavava/zavava.hpp"
#include "zid/graph_store/graph_store.hpp"

namespace rez::zavava {

// The largest request sent, and the largest sum of item sizes one part of a
// cut batch carries (the request less 64 KiB for its envelope).
struct StoreLimits {
  std::size_t request = 104857600;
  std::size_t part = 104792064;
};

// One part of a cut batch: indexes into the batch's nodes, edges and
// chunks, and whether it carries the deletions and the source sweep.
struct BatchPart {
  std::vector<std::size_t> nodes, edges, chunks;
  bool deletions = false;
  bool complete_for_source = false;
};

// A node whose chunks did not all fit one part: how many went, of how many.
struct TrimmedNode {
  std::string id;
  std::size_t taken = 0, total = 0;
};

struct CutBatch {
  // Sent first when the batch sweeps a source: every node and edge, the
  // deletions and the sweep, no chunk.
  std::optional<BatchPart> skeleton;
  std::vector<BatchPart> parts;
  std::vector<TrimmedNode> trimmed;
};

// The size one item is charged: its compact JSON's length plus one.
std::size_t item_size(std::size_t serialised_length);

// Cuts a batch whose item sizes are given (one per node, edge and chunk, in
// batch order) into parts of at most `part_budget` each. Fails with the
// sentence of a node or edge that no part can carry.
Result<CutBatch> cut_batch(const model::Batch& b, const std::vector<std::size_t>& node_sizes,
                           const std::vector<std::size_t>& edge_sizes, const std::vector<std::size_t>& chunk_sizes,
                           std::size_t part_budget);

// The warning for trimmed nodes not named before in this process (at most
// 10,000 are ever remembered); none when every one was named already.
std::optional<std::string> note_trimmed(const std::vector<TrimmedNode>& trimmed);

class ZavavaStore final : public graph_store::GraphStore {
 public:
  ZavavaStore(std::string project_id, std::shared_ptr<ZavavaClient> client, StoreLimits limits = {});

  const std::string& project_id() const { return project_id_; }

  graph_store::Answer<model::IndexMeta> meta() override;
  graph_store::Answer<void> put_meta(const model::IndexMeta& m) override;
  graph_store::Answer<graph_store::ApplyReport> apply(const model::Batch& b) override;
  graph_store::Answer<std::optional<model::Node>> node(std::string_view id) override;
  graph_store::Answer<std::vector<model::Node>> nodes(const std::vector<std::string>& ids) override;
  graph_store::Answer<std::vector<std::string>> node_ids() override;
  graph_store::Answer<std::vector<model::NodeRow>> nodes_of_source(std::string_view source) override;
  graph_store::Answer<std::vector<model::Chunk>> chunks_of(std::string_view node_id) override;
  graph_store::Answer<std::vector<model::Chunk>> chunks(const std::vector<std::string>& ids) override;
  graph_store::Answer<std::vector<graph_store::ChunkLite>> all_chunks_lite() override;
  graph_store::Answer<graph_store::Snapshot> snapshot() override;
  graph_store::Answer<std::vector<model::Chunk>> chunks_missing_embedding(std::string_view model,
                                                                          std::size_t limit) override;
  graph_store::Answer<void> put_embeddings(std::string_view model,
                                           const std::vector<graph_store::Embedding>& items) override;
  graph_store::Answer<graph_store::Hits> lexical(std::string_view query, std::size_t limit) override;
  graph_store::Answer<graph_store::Hits> vector(std::string_view model, const std::vector<float>& query,
                                                std::size_t limit) override;
  graph_store::Answer<graph_store::Hits> name_match(const std::vector<std::string>& tokens,
                                                    std::size_t limit) override;
  // The service's lexical version; 0 when it keeps none or does not answer.
  std::uint64_t lexical_version() override;
  graph_store::Answer<graph_store::Stats> stats() override;
  graph_store::Answer<graph_store::Presence> presence(std::string_view model) override;
  graph_store::Answer<void> clear() override;

 private:
  // One request of whole JSON text; the answer's bytes or the sentence.
  Result<std::string> send(std::string_view body);
  std::string project_id_;
  std::shared_ptr<ZavavaClient> client_;
  StoreLimits limits_;
};

}  // namespace rez::zavava
