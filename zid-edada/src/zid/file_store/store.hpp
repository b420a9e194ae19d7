#pragma once
// FileStore: one project's knowledge graph kept in memory behind one
// reader-writer lock and written back to whole files in its `kg` folder:
// meta.json, nodes.jsonl, edges.jsonl, chunks.jsonl (lines sorted by id)
// and vectors/<model>.idx.json + .bin. Vectors from put_embeddings are held
// back and written at most every 30 seconds, on flush and when the store is
// dropped.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zid/file_store/folder.hpp"
#include "zid/file_store/vectors.hpp"
#include "zid/graph_store/graph_store.hpp"
#include "zid/model/model.hpp"

namespace rez::lexical {
class Bm25Index;
}

namespace rez::file_store {

using graph_store::Answer;
// Record ids by a key of theirs (the source that wrote them, a link's end).
using SourceIndex = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;
// Link ids by a node at one of their ends: views of the keys of edges_,
// which stay put while their links are stored (a link leaves the index
// before it leaves the map).
using LinkIndex = std::map<std::string, std::set<std::string_view>, std::less<>>;
// Records by a key of theirs (a node's kind, its source), counted.
using CountIndex = std::map<std::string, std::uint64_t, std::less<>>;

// The compact line ("<record>\n") of each record of one line file as it was
// last written, by id, so that a write serialises only the records that
// changed since: a change of a record drops its line (drop), the next
// write makes it again. The file is always written whole.
class LineCache {
 public:
  // Every change of a record, its removal included, drops its line.
  void drop(std::string_view id);
  void clear();
  // The whole file of `records` (a map by id, in id order) as its lines,
  // one after another: every record's line, kept ones as they are, missing
  // ones made (on a few threads when many are), lines of ids the map no
  // longer holds forgotten. After a few drops only the dropped ids are
  // looked at, not every record. The lines are the cache's own, valid
  // until it next changes; they are written as they are, never joined.
  template <class Map>
  std::vector<std::string_view> file_lines(const Map& records);

 private:
  std::map<std::string, std::string, std::less<>> lines_;
  // The ids dropped since the last file_lines, while they are few; else
  // (and before the first file_lines) the next one walks every record.
  std::vector<std::string> dropped_;
  bool walk_ = true;
};

class FileStore final : public graph_store::GraphStore {
 public:
  using Clock = std::chrono::steady_clock;
  // Loads the folder (made when missing, left-over temporaries swept);
  // damaged lines and vector files are skipped. "create <folder>: …".
  static Result<std::unique_ptr<FileStore>> open(const fs::path& folder, std::string project_id);
  ~FileStore() override;

  Answer<model::IndexMeta> meta() override;
  Answer<void> put_meta(const model::IndexMeta& m) override;
  Answer<void> put_meta_taking(model::IndexMeta& m) override;
  Answer<graph_store::ApplyReport> apply(const model::Batch& b) override;
  Answer<graph_store::ApplyReport> apply_taking(model::Batch& b) override;
  Answer<std::optional<model::Node>> node(std::string_view id) override;
  Answer<bool> has_node(std::string_view id) override;
  Answer<std::vector<model::Node>> nodes(const std::vector<std::string>& ids) override;
  Answer<std::vector<std::string>> node_ids() override;
  Answer<std::vector<model::NodeRow>> nodes_of_source(std::string_view source) override;
  Answer<std::vector<model::Chunk>> chunks_of(std::string_view node_id) override;
  Answer<std::vector<model::Chunk>> chunks(const std::vector<std::string>& ids) override;
  Answer<std::vector<graph_store::ChunkLite>> all_chunks_lite() override;
  // Under the store's read lock, its own chunks viewed.
  Answer<void> read_chunk_texts(const std::function<void(const std::vector<graph_store::ChunkText>&)>& read) override;
  Answer<graph_store::Snapshot> snapshot() override;
  Answer<graph_store::NodeNames> node_names() override;
  Answer<std::vector<model::Edge>> edges_from(const std::vector<std::string>& ids) override;
  Answer<std::vector<model::Edge>> rel_edges_from(const std::vector<std::string>& ids, std::string_view rel) override;
  Answer<void> flush() override;
  Answer<std::vector<model::Chunk>> chunks_missing_embedding(std::string_view model, std::size_t limit) override;
  Answer<void> put_embeddings(std::string_view model, const std::vector<graph_store::Embedding>& items) override;
  Answer<graph_store::Hits> lexical(std::string_view query, std::size_t limit) override;
  Answer<graph_store::Hits> vector(std::string_view model, const std::vector<float>& query, std::size_t limit) override;
  Answer<graph_store::Hits> name_match(const std::vector<std::string>& tokens, std::size_t limit) override;
  Answer<graph_store::Stats> stats() override;
  Answer<graph_store::Counts> counts() override;
  Answer<graph_store::Presence> presence(std::string_view model) override;
  Answer<void> clear() override;
  std::uint64_t footprint() override;
  // Within a run the line files and the vector files of the models the
  // run's batches touched are written once, at commit_run; so is meta.json
  // when put_meta was called within it, renamed after the others, so the
  // cursors on disk never get ahead of the graph there.
  void begin_run() override;
  Answer<void> commit_run() override;
  void abandon_run() override;

  const fs::path& folder() const { return folder_; }
  // Tests move the clock of the 30-second vector flush.
  void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  FileStore(fs::path folder, std::string project_id);
  void load();
  void reset();
  void drop_vectors_of(const std::string& chunk_id);
  // Keep the indexes beside the records: a record joins them (+1) once it
  // is stored and leaves them (-1) before it changes or goes.
  void index_node(const model::Node& n, int delta);
  void index_edge(const std::string& key, const model::Edge& e, int delta);
  // edges_from and rel_edges_from: the links of every relation or of one.
  Answer<std::vector<model::Edge>> links_from(const std::vector<std::string>& ids, std::optional<std::string_view> rel);
  // Removes the links by id, with their lines and index entries; whether
  // any was there.
  bool erase_edges(const std::vector<std::string>& ids);
  // Removes the nodes with their chunks, vectors and links.
  void delete_nodes(const std::vector<std::string>& ids);
  // apply and apply_taking: a const batch is copied in, another moved in.
  template <class B>
  Answer<graph_store::ApplyReport> apply_batch(B& b);
  // put_meta and put_meta_taking: a const meta is copied in, another moved.
  template <class M>
  Answer<void> put_meta_from(M& m);
  // Stages the vector files of the model (idx first) into `staged`.
  Status stage_model(const std::string& model, std::vector<StagedFile>& staged);
  Answer<void> flush_locked();
  // Writes the line files that changed since they were last written (or
  // are missing) and the vector files of `models`, then renames them all.
  Status write_files_locked(const std::vector<std::string>& models);

  fs::path folder_;
  std::string project_id_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  std::shared_mutex mu_;
  bool poisoned_ = false;
  model::IndexMeta meta_;
  Clock::time_point last_flush_;
  std::map<std::string, model::Node, std::less<>> nodes_;
  std::map<std::string, model::Edge, std::less<>> edges_;
  std::map<std::string, model::Chunk, std::less<>> chunks_;
  SourceIndex node_sources_, edge_sources_;
  // Link ids by the node they leave and the node they reach.
  LinkIndex edges_out_, edges_in_;
  // Node counts by kind and by source (as the statistics name it).
  CountIndex kind_counts_, source_counts_;
  // The name list node_names hands out, made again only where nodes
  // changed since (the ids in names_stale_, or all when names_all_ says so).
  std::mutex names_mu_;
  std::shared_ptr<std::vector<graph_store::NodeName>> names_;
  std::vector<std::string> names_stale_;
  bool names_all_ = true;
  std::map<std::string, std::vector<std::string>, std::less<>> node_chunks_;
  std::map<std::string, VectorIndex, std::less<>> vectors_;
  std::set<std::string, std::less<>> dirty_;
  std::set<std::string, std::less<>> touched_;  // models an apply changed
  // Line files whose records changed since the file was last written.
  bool nodes_pending_ = false, edges_pending_ = false, chunks_pending_ = false;
  bool meta_pending_ = false;  // meta_ put, not yet written
  bool meta_written_ = false;  // meta.json held meta_ when last read or written
  bool in_run_ = false;
  // Models whose vector files wait for the line files (a run's batches).
  std::set<std::string, std::less<>> held_models_;
  std::shared_ptr<const lexical::Bm25Index> lexical_;
  LineCache node_lines_, edge_lines_, chunk_lines_;
};

// The refusal of a model name that cannot be a vectors file's stem.
std::optional<std::string> check_model_name(std::string_view model);

}  // namespace rez::file_store
