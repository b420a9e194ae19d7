#pragma once
// GraphStore: one project's open graph database in the service. Every
// operation holds the connection lock for its whole run; every write is one
// BEGIN IMMEDIATE ... COMMIT transaction, rolled back on failure.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "zid/model/model.hpp"
#include "zid/sqlite/sqlite.hpp"

namespace rez::sqlite_store {

namespace fs = std::filesystem;
using sqlite::Conn;

class GraphStore {
 public:
  GraphStore(fs::path path, std::string project_id, sqlite::ZavavAb opened)
      : path_(std::move(path)), project_id_(std::move(project_id)), db_(std::move(opened)) {}
  const fs::path& path() const { return path_; }
  const std::string& project_id() const { return project_id_; }
  // The connection under its lock for the whole call of f(Conn&).
  template <class F>
  auto with_conn(F&& f) {
    std::lock_guard lock(mu_);
    return f(db_.conn());
  }
  std::atomic<bool>& damage_reported() { return damaged_; }

 private:
  fs::path path_;
  std::string project_id_;
  std::mutex mu_;
  sqlite::ZavavAb db_;
  std::atomic<bool> damaged_{false};
};

// The store made from an opened database (its page cache set first).
Result<std::unique_ptr<GraphStore>, std::string> from_opened(sqlite::ZavavAb opened, const fs::path& path,
                                                             std::string project_id);
// Whether the failure text names damage; the first time per store, a
// suspect marker asks the next open for the full check.
bool report_damage(GraphStore& s, std::string_view error);

// A source written by an agent or a person.
bool is_authored_source(std::string_view source);

struct ApplyReport {
  std::uint64_t nodes_upserted = 0, edges_upserted = 0, chunks_upserted = 0, nodes_deleted = 0,
                chunks_kept_embedding = 0;
  static const json::Record<ApplyReport>& json_record();
};

// Writes a scanner's batch in one transaction.
Result<ApplyReport, std::string> apply(GraphStore& s, const model::Batch& batch);
// The same inside the caller's transaction.
Result<ApplyReport, std::string> apply_rows(Conn& c, const model::Batch& batch);
// Deletes a node's vectors, chunks, every edge touching it, then the node;
// whether the node row went.
Result<bool, std::string> purge_node(Conn& c, std::string_view id);

// One embedding item: chunk id, the hash the vector was made from, values.
struct EmbeddingItem {
  std::string chunk_id, hash;
  std::vector<float> vec;
};
Result<void, std::string> put_embeddings(GraphStore& s, std::string_view model,
                                         const std::vector<EmbeddingItem>& items);
// Empties vectors, chunks, edges, nodes and the index metadata.
Result<void, std::string> clear(GraphStore& s);
// The node as answered (public source), or none when missing or removed.
Result<std::optional<model::Node>, std::string> node(GraphStore& s, std::string_view id);
Result<std::vector<model::Node>, std::string> nodes(GraphStore& s, const std::vector<std::string>& ids);
// The stored node with its source in public form; the edge with its key as id.
model::Node node_answer(model::Node n);
model::Edge edge_answer(model::Edge e);

model::IndexMeta default_index_meta(std::string_view project_id);
Result<model::IndexMeta, std::string> get_index_meta(Conn& c, std::string_view project_id);
Result<void, std::string> put_index_meta(Conn& c, const model::IndexMeta& m);

// BEGIN IMMEDIATE, f(conn), COMMIT; ROLLBACK when f or the commit fails.
template <class T, class F>
Result<T, std::string> in_transaction(Conn& c, F&& f) {
  if (auto b = c.exec("BEGIN IMMEDIATE"); !b) return fail_with(sqlite::context_error("begin", b.error().text));
  Result<T, std::string> r = f(c);
  if (!r) {
    (void)c.exec("ROLLBACK");
    return r;
  }
  if (auto done = c.exec("COMMIT"); !done) {
    (void)c.exec("ROLLBACK");
    return fail_with(sqlite::context_error("commit", done.error().text));
  }
  return r;
}

}  // namespace rez::sqlite_store
