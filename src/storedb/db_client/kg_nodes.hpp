#pragma once
// A knowledge graph kept in the database: one node removed with its chunks,
// vectors and links; a stored node document and a chunk row read back; the
// store's reads, counts and its batch write.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "zid/model/model.hpp"

namespace rez::db {

class CachedClient;
class Rows;

// True when the node row existed and went with its chunks, their vectors
// and every link from or to it; false (one statement run) when there was
// none. Runs on the caller's connection, in its transaction if any.
Result<bool> delete_kg_node(CachedClient& c, const std::string& project, const std::string& node);
// The same as a job of the shared connection.
Result<bool> delete_kg_node_job(const std::string& project, const std::string& node);
// The `doc` of a rez.kg_nodes row: "stored kg node is not readable: …".
Result<model::Node> read_stored_node(const json::Value& doc);
// A graph's stored records as the load keeps them: a node or an edge that
// does not read is skipped, nothing logged.
std::optional<model::Node> node_or_skip(const json::Value& doc);
std::optional<model::Edge> edge_or_skip(const json::Value& doc);
// Every readable record, in the fetched order.
std::vector<model::Node> readable_nodes(const std::vector<json::Value>& docs);
std::vector<model::Edge> readable_edges(const std::vector<json::Value>& docs);
// A chunk select's row (id, node_id, ord, hash, body, meta); a meta that is
// no object reads as an empty one.
Result<model::Chunk> read_chunk_row(const Rows& rows, int row);

// --- the store's reads and its batch write, each one job of the shared pool
// Every read is scoped to the project; rows come back in no set order unless
// said. Errors name the table ("read rez.kg_nodes: …").
Result<std::vector<std::string>> kg_node_ids_job(const std::string& project);
// The stored `doc` of each node named; unknown ids are absent.
Result<std::vector<json::Value>> kg_node_docs_job(const std::string& project, const std::vector<std::string>& ids);
Result<std::vector<json::Value>> kg_source_docs_job(const std::string& project, const std::string& source);
struct KgSnapshotDocs {
  std::vector<json::Value> nodes, edges;
};
// The node documents, then (only when they were read) the edge documents.
Result<KgSnapshotDocs> kg_snapshot_job(const std::string& project);
Result<std::vector<model::Chunk>> kg_chunks_job(const std::string& project, const std::vector<std::string>& ids);
// The node's chunks in `ord` order.
Result<std::vector<model::Chunk>> kg_chunks_of_job(const std::string& project, const std::string& node);
struct KgChunkLite {
  std::string id, node_id, body;
};
Result<std::vector<KgChunkLite>> kg_all_chunks_lite_job(const std::string& project);
// The chunks with no vector of the model made from their current hash, by
// chunk id, at most `limit`.
Result<std::vector<model::Chunk>> kg_chunks_missing_embedding_job(const std::string& project, const std::string& model,
                                                                  std::int64_t limit);
// Every stored vector of the model, from its `vec` array.
Result<std::vector<std::pair<std::string, std::vector<float>>>> kg_load_vectors_job(const std::string& project,
                                                                                   const std::string& model);
// True when some chunk of the project has no identifier tokens yet.
Result<bool> kg_lacks_lex_job(const std::string& project);

struct KgTallies {
  std::int64_t nodes = 0, edges = 0, chunks = 0;
  std::vector<std::pair<std::string, std::int64_t>> per_kind, per_source;
  std::int64_t embedded = 0;  // 0 without a model
  std::int64_t bytes = 0;     // the four tables of every project, indexes included
};
// The counts on one connection, no transaction; the first failure is the
// database's own text.
Result<KgTallies> kg_stats_job(const std::string& project, const std::optional<std::string>& model);

struct KgBatchCounts {
  std::uint64_t nodes_upserted = 0, edges_upserted = 0, chunks_upserted = 0, nodes_deleted = 0,
                chunks_kept_embedding = 0;
};
// The whole batch in one transaction: nodes, chunks (a node's stored chunks
// the batch no longer lists go with their vectors; a chunk whose hash
// changed loses its vectors; one with the same hash keeps them), edges,
// the removals, then what a complete source no longer produces. Stored
// whole or not at all.
Result<KgBatchCounts> write_kg_batch(CachedClient& c, const std::string& project, const model::Batch& batch);
Result<KgBatchCounts> write_kg_batch_job(const std::string& project, const model::Batch& batch);

}  // namespace rez::db
