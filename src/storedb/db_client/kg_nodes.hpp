#pragma once
// A knowledge graph kept in the database: one node removed with its chunks,
// vectors and links; a stored node document and a chunk row read back.
#include <optional>
#include <string>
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

}  // namespace rez::db
