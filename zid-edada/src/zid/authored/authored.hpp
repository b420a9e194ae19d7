#pragma once
// Authored writes: changes an agent (agent:<seat>) or a person (person:<id>)
// makes by hand. Each writes the graph files first (node file, link-log
// line), then the rows and a journal event in one transaction; a lock on a
// node binds everyone but persons; baseRev guards against lost updates.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "zid/model/model.hpp"
#include "zid/sqlite/rows.hpp"
#include "zid/sqlite_store/sqlite_store.hpp"

namespace rez::authored {

namespace fs = std::filesystem;
using sqlite::Conn;

struct GraphError {
  // The status a route answers with: 400, 400, 404, 403, 409, 422, 500.
  enum class Kind : std::uint8_t { Actor, BadRequest, NotFound, Forbidden, Conflict, Unprocessable, Internal };
  std::string message;
  std::string_view code;
  Kind kind = Kind::Internal;
  static GraphError make(Kind kind, std::string_view code, std::string message) {
    return GraphError{std::move(message), code, kind};
  }
  static GraphError internal(std::string message) { return make(Kind::Internal, "internal", std::move(message)); }
  int status() const;
  // The code a route answers: "internal" for every internal error.
  std::string_view answer_code() const { return kind == Kind::Internal ? std::string_view("internal") : code; }
};

template <class T>
using Written = Result<T, GraphError>;

struct NodeSet {
  std::optional<std::string> actor;
  std::string id;
  std::optional<std::string> kind, title, summary, status;
  std::optional<json::Object> props;
  std::optional<json::Value> locator;
  std::optional<bool> locked;
  std::optional<std::string> via;
  std::optional<double> confidence;
  std::optional<std::int64_t> base_rev;
  static const json::Record<NodeSet>& json_record();
};

struct LinkSet {
  std::optional<std::string> actor;
  std::string src, rel, dst;
  std::optional<json::Object> props;
  std::optional<double> weight;
  std::optional<std::string> via;
  std::optional<double> confidence;
  std::optional<std::int64_t> base_rev;
  static const json::Record<LinkSet>& json_record();
};

struct Unlink {
  std::optional<std::string> actor;
  std::string src, rel, dst;
  std::optional<std::string> via;
  std::optional<std::int64_t> base_rev;
  static const json::Record<Unlink>& json_record();
};

struct NodeRemove {
  std::optional<std::string> actor;
  std::string id;
  std::optional<std::string> via;
  std::optional<std::int64_t> base_rev;
  static const json::Record<NodeRemove>& json_record();
};

struct LinkOutcome {
  sqlite::StoredEdge edge;
  std::vector<std::string> dangling;
  bool changed = false;
};

// The canonical actor (trimmed agent:<seat> or person:<id>).
Written<std::string> check_actor(const std::optional<std::string>& actor);
std::optional<GraphError> check_endpoint_id(std::string_view id, std::string_view label);
std::optional<GraphError> check_via(const std::optional<std::string>& via);
std::optional<GraphError> check_confidence(const std::optional<double>& c);
std::optional<GraphError> check_json_size(const json::Object& o, std::size_t limit, std::string_view name);
std::optional<GraphError> check_locks(Conn& c, std::string_view actor, const std::vector<std::string>& ids,
                                      std::string_view verb);
double default_confidence(const std::optional<double>& given, std::string_view actor);

Written<sqlite::StoredNode> set_node(sqlite_store::GraphStore& s, const fs::path& graph_dir, const NodeSet& body);
Written<sqlite::StoredNode> remove_node(sqlite_store::GraphStore& s, const fs::path& graph_dir,
                                        const NodeRemove& body);
Written<LinkOutcome> link(sqlite_store::GraphStore& s, const fs::path& graph_dir, const LinkSet& body);
Written<LinkOutcome> unlink(sqlite_store::GraphStore& s, const fs::path& graph_dir, const Unlink& body);

// The node's rows (node, tombstone, note chunk) inside the caller's
// transaction.
Result<void> write_node_rows(Conn& c, const model::NodeDoc& doc);
model::NodeDoc node_doc_from_stored(const sqlite::StoredNode& n);
// Ids among src and dst whose node is missing or removed.
Result<std::vector<std::string>> dangling_ends(Conn& c, std::string_view src, std::string_view dst);

// Checks of a node read from a node file (the replay's).
std::optional<std::string> check_node_file(const model::NodeDoc& d);
bool node_unchanged(const sqlite::StoredNode& row, const model::NodeDoc& d);

// "{subject} is at revision {rev}, but this write was made against ...".
GraphError stale_rev(std::string_view subject, std::int64_t rev, std::int64_t base);
// {"rev": r}, the payload of the authored writes' journal events.
json::Value rev_payload(std::int64_t r);

// BEGIN IMMEDIATE, body(conn), COMMIT under the store's lock; ROLLBACK when
// the body or the commit fails (graph files already written stay).
template <class T, class F>
Written<T> transaction(sqlite_store::GraphStore& s, F&& body) {
  return s.with_conn([&](Conn& c) -> Written<T> {
    if (auto b = c.exec("BEGIN IMMEDIATE"); !b)
      return fail_with(GraphError::internal(sqlite::context_error("begin", b.error().text)));
    Written<T> r = body(c);
    if (!r) {
      (void)c.exec("ROLLBACK");
      return r;
    }
    if (auto done = c.exec("COMMIT"); !done) {
      (void)c.exec("ROLLBACK");
      return fail_with(GraphError::internal(sqlite::context_error("commit", done.error().text)));
    }
    return r;
  });
}

// The JSON forms the routes answer.
json::Value stored_node_json(const sqlite::StoredNode& n);
json::Value stored_edge_json(const sqlite::StoredEdge& e);
json::Value link_outcome_json(const LinkOutcome& o);

}  // namespace rez::authored
