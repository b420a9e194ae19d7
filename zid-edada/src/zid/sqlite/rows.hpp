#pragma once
#include <array>
// Single-row operations on a graph database: the scan and authored upserts
// of nodes, edges and chunks, tombstones, lookups with their provenance
// columns, and the event journal. None opens a transaction of its own.
#include <cstdint>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "zid/model/model.hpp"
#include "zid/sqlite/sqlite.hpp"

namespace rez::sqlite {

struct StoredNode {
  model::Node node;
  std::optional<std::string> created_by;
  std::optional<double> confidence;
  std::optional<std::string> via;
  bool removed = false, locked = false;
  std::int64_t rev = 1;
};

struct StoredEdge {
  model::Edge edge;  // id: the row id
  std::optional<std::string> created_by;
  std::optional<double> confidence;
  std::optional<std::string> via;
  bool removed = false;
  std::int64_t rev = 1;
};

struct AuthoredNodeWrite {
  model::Node node;
  std::string actor;
  std::optional<double> confidence;
  std::optional<std::string> created_by;
  std::optional<std::string> via;
  std::int64_t rev = 1;
  bool removed = false;
  std::optional<bool> locked;  // absent: the lock stays as it is
};

struct AuthoredEdgeWrite {
  model::Edge edge;
  std::string actor;
  std::optional<double> confidence;
  std::optional<std::string> via;
  std::int64_t rev = 1;
};

// "e_" + SHA-256 of len:src len:rel len:dst.
std::string edge_id(std::string_view src, std::string_view rel, std::string_view dst);
// Compact JSON text ("{}" for a value that cannot be written).
std::string json_text(const json::Value& v);
// json_text of an object, without copying it when it is empty ("{}").
std::string object_text(const json::Object& o);

Result<void> put_node(Conn& c, const model::Node& n);
Result<void> put_edge(Conn& c, const model::Edge& e);
// put_edge with the time its row takes as updated_at (a batch takes one).
Result<void> put_edge(Conn& c, const model::Edge& e, std::string_view now);
Result<void> put_chunk(Conn& c, const model::Chunk& ch);
// put_chunk for many chunks, in order, a few hundred rows to a statement: the
// full-text index then takes its entries in a handful of writes, not one per
// chunk.
Result<void> put_chunks(Conn& c, const std::vector<const model::Chunk*>& chunks);
// The text, hash and meta of chunks stored under their own ids with the node
// and ord they are sent with, written in place in the same groups; the ids
// are distinct.
Result<void> rewrite_chunks(Conn& c, const std::vector<const model::Chunk*>& chunks);
Result<std::optional<StoredNode>> get_node(Conn& c, std::string_view id);
Result<std::optional<StoredEdge>> get_edge(Conn& c, std::string_view src, std::string_view rel,
                                                        std::string_view dst);
Result<void> put_authored_node(Conn& c, const AuthoredNodeWrite& w);
Result<void> put_authored_edge(Conn& c, const AuthoredEdgeWrite& w);
Result<void> tombstone_node(Conn& c, std::string_view id, std::string_view actor,
                                         const std::optional<std::string>& via, std::int64_t rev);
Result<bool> tombstone_edge(Conn& c, std::string_view src, std::string_view rel, std::string_view dst,
                                         std::string_view actor, const std::optional<std::string>& via,
                                         std::int64_t rev);
Result<std::int64_t> append_event(Conn& c, std::string_view actor, std::string_view kind,
                                               std::string_view subject, const json::Value& payload);

// Reads of one row of nodes or edges (SELECT *), columns by name.
StoredNode node_from_row(store::store_db::Stmt& st);
// The node columns every NodeRow read selects.
inline constexpr std::string_view kNodeColumns = "id, kind, family, title, summary, status, source, locator, updated_at";
model::NodeRow node_row_from(store::store_db::Stmt& st);
// Where a statement's node columns are (-1 for one it lacks): found once,
// then read for each of its rows.
using NodeRowColumns = std::array<int, 9>;
NodeRowColumns node_row_columns(const store::store_db::Stmt& st);
model::NodeRow node_row_from(store::store_db::Stmt& st, const NodeRowColumns& at);
StoredEdge edge_from_row(store::store_db::Stmt& st);

}  // namespace rez::sqlite
