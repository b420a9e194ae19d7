#pragma once
// GraphStore: one project's open graph database in the service. Every
// operation holds the connection lock for its whole run; every write is one
// BEGIN IMMEDIATE ... COMMIT transaction, rolled back on failure.
#include <atomic>
#include <map>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "zid/graph_store/graph_store.hpp"
#include "zid/model/model.hpp"
#include "zid/sqlite/sqlite.hpp"

namespace rez::sqlite_store {

namespace fs = std::filesystem;
using sqlite::Conn;

using graph_store::ApplyReport;
using graph_store::Embedding;
using graph_store::Hits;
using graph_store::Presence;
using graph_store::Stats;
template <class T>
using Answer = graph_store::Answer<T>;

class GraphStore final : public graph_store::GraphStore {
 public:
  GraphStore(fs::path path, std::string project_id, sqlite::ZavavAb opened)
      : path_(std::move(path)), project_id_(std::move(project_id)), db_(std::move(opened)) {}

  Answer<model::IndexMeta> meta() override;
  Answer<void> put_meta(const model::IndexMeta& m) override;
  Answer<ApplyReport> apply(const model::Batch& b) override;
  Answer<std::optional<model::Node>> node(std::string_view id) override;
  Answer<std::vector<model::Node>> nodes(const std::vector<std::string>& ids) override;
  Answer<std::vector<std::string>> node_ids() override;
  Answer<std::vector<model::NodeRow>> nodes_of_source(std::string_view source) override;
  Answer<std::vector<model::Chunk>> chunks_of(std::string_view node_id) override;
  Answer<std::vector<model::Chunk>> chunks(const std::vector<std::string>& ids) override;
  Answer<std::vector<graph_store::ChunkLite>> all_chunks_lite() override;
  Answer<graph_store::Snapshot> snapshot() override;
  Answer<std::vector<model::Chunk>> chunks_missing_embedding(std::string_view model, std::size_t limit) override;
  Answer<void> put_embeddings(std::string_view model, const std::vector<Embedding>& items) override;
  Answer<Hits> lexical(std::string_view query, std::size_t limit) override;
  Answer<Hits> vector(std::string_view model, const std::vector<float>& query, std::size_t limit) override;
  Answer<Hits> name_match(const std::vector<std::string>& tokens, std::size_t limit) override;
  Answer<Stats> stats() override;
  Answer<Presence> presence(std::string_view model) override;
  Answer<void> clear() override;

  // The graph-reading side: live rows only.
  Answer<std::optional<model::NodeRow>> node_row(std::string_view id);
  Answer<std::optional<bool>> edge_ambiguous(std::string_view src, std::string_view rel, std::string_view dst);
  Answer<std::optional<std::optional<std::string>>> edge_confidence(std::string_view src, std::string_view rel,
                                                                    std::string_view dst);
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
  std::mutex cursor_mu_;
  std::map<std::string, std::int64_t, std::less<>> embed_cursor_;
  std::mutex stats_mu_;
  std::optional<std::pair<std::int64_t, Stats>> stats_cache_;
};

// The store made from an opened database (its page cache set first).
Result<std::unique_ptr<GraphStore>> from_opened(sqlite::ZavavAb opened, const fs::path& path,
                                                             std::string project_id);
// Whether the failure text names damage; the first time per store, a
// suspect marker asks the next open for the full check.
bool report_damage(GraphStore& s, std::string_view error);

// Queues the store's database for the read-ahead (16 wait at most, the
// oldest dropped; two "graph-warm" threads at most). Never fails.
void schedule_warm(const GraphStore& s);
// Reads the pages a first search touches on a read-only connection of its
// own, then logs how long it took.
void read_ahead(const fs::path& path, const std::string& project_id);
// The databases waiting for the read-ahead.
std::size_t warm_waiting();

// A source written by an agent or a person.
bool is_authored_source(std::string_view source);

// Writes a scanner's batch in one transaction.
Result<ApplyReport> apply(GraphStore& s, const model::Batch& batch);
// The same inside the caller's transaction.
Result<ApplyReport> apply_rows(Conn& c, const model::Batch& batch);
// Deletes a node's vectors, chunks, every edge touching it, then the node;
// whether the node row went.
Result<bool> purge_node(Conn& c, std::string_view id);

Result<void> put_embeddings(GraphStore& s, std::string_view model,
                                         const std::vector<Embedding>& items);
// Empties vectors, chunks, edges, nodes and the index metadata.
Result<void> clear(GraphStore& s);
// The node as answered (public source), or none when missing or removed.
Result<std::optional<model::Node>> node(GraphStore& s, std::string_view id);
Result<std::vector<model::Node>> nodes(GraphStore& s, const std::vector<std::string>& ids);
// The stored node with its source in public form; the edge with its key as id.
model::Node node_answer(model::Node n);
model::Edge edge_answer(model::Edge e);

// The SQLite side of the reads: the MATCH expression of a query (quoted
// tokens joined by OR; none without a token), the ranked chunk search, the
// name score of a text and the cosine of a stored vector.
std::optional<std::string> fts_query(std::string_view text);
Result<Hits> fts_search(Conn& c, std::string_view match, std::int64_t limit);
float name_score(const std::optional<std::string>& text, const std::vector<std::string>& tokens);
float cosine(const std::vector<float>& query, float query_norm, std::string_view blob);

model::IndexMeta default_index_meta(std::string_view project_id);
Result<model::IndexMeta> get_index_meta(Conn& c, std::string_view project_id);
Result<void> put_index_meta(Conn& c, const model::IndexMeta& m);

// BEGIN IMMEDIATE, f(conn), COMMIT; ROLLBACK when f or the commit fails.
template <class T, class F>
Result<T> in_transaction(Conn& c, F&& f) {
  if (auto b = c.exec("BEGIN IMMEDIATE"); !b) return fail(sqlite::context_error("begin", b.error().text));
  Result<T> r = f(c);
  if (!r) {
    (void)c.exec("ROLLBACK");
    return r;
  }
  if (auto done = c.exec("COMMIT"); !done) {
    (void)c.exec("ROLLBACK");
    return fail(sqlite::context_error("commit", done.error().text));
  }
  return r;
}

}  // namespace rez::sqlite_store
