#pragma once
// GraphStore: the operations every knowledge-graph store answers, in slot
// order. Each gives its value or an error text. The graph search is handed
// a store through it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "zid/model/model.hpp"

namespace rez::graph_store {

struct ApplyReport {
  std::uint64_t nodes_upserted = 0, edges_upserted = 0, chunks_upserted = 0, nodes_deleted = 0,
                chunks_kept_embedding = 0;
  static const json::Record<ApplyReport>& json_record();
};

struct Stats {
  std::uint64_t nodes = 0, edges = 0, chunks = 0, embedded = 0;
  std::map<std::string, std::uint64_t> per_kind, per_source;
  std::optional<std::string> built_at;
  std::string backend, vectors;
  std::optional<std::string> model;
  std::optional<std::uint64_t> dims;
  std::uint64_t bytes = 0;
  static const json::Record<Stats>& json_record();
};

// The record counts of a store, as its stats give them.
struct Counts {
  std::uint64_t nodes = 0, edges = 0, chunks = 0;
  bool operator==(const Counts&) const = default;
};

struct Presence {
  bool chunks = false, vectors = false;
  static const json::Record<Presence>& json_record();
};

struct ChunkLite {
  std::string id, node_id, text;
};

// A chunk's owner and text as a read of every chunk hands them over.
struct ChunkText {
  std::string_view node_id, text;
};

struct Snapshot {
  std::vector<model::NodeRow> nodes;
  std::vector<model::Edge> edges;
};

// A node as the mention links look it up.
struct NodeName {
  std::string id, kind, title;
  bool operator==(const NodeName&) const = default;
};
// Every node's name, in id order, shared: a store that keeps the list
// hands out the one it holds, never changed once handed out.
using NodeNames = std::shared_ptr<const std::vector<NodeName>>;

struct Embedding {
  std::string chunk_id, hash;
  std::vector<float> vec;
};

// (id, score), best first.
using Hits = std::vector<std::pair<std::string, float>>;

template <class T>
using Answer = Result<T>;

class GraphStore {
 public:
  virtual ~GraphStore() = default;
  virtual Answer<model::IndexMeta> meta() = 0;
  virtual Answer<void> put_meta(const model::IndexMeta& m) = 0;
  // The same for a meta its caller is done with (its cursors can be
  // large): a store that keeps it in memory moves it in. What the meta
  // holds afterwards is unspecified.
  virtual Answer<void> put_meta_taking(model::IndexMeta& m) { return put_meta(m); }
  virtual Answer<ApplyReport> apply(const model::Batch& b) = 0;
  // The same for a batch its caller is done with: a store that keeps its
  // records in memory moves them out of the batch instead of copying them.
  // The batch's ids stay as they were; what else it held is unspecified.
  virtual Answer<ApplyReport> apply_taking(model::Batch& b) { return apply(b); }
  virtual Answer<std::optional<model::Node>> node(std::string_view id) = 0;
  // Whether the node is stored, without a copy of it where the store can.
  virtual Answer<bool> has_node(std::string_view id) {
    auto got = node(id);
    if (!got) return std::unexpected(got.error());
    return got->has_value();
  }
  virtual Answer<std::vector<model::Node>> nodes(const std::vector<std::string>& ids) = 0;
  virtual Answer<std::vector<std::string>> node_ids() = 0;
  virtual Answer<std::vector<model::NodeRow>> nodes_of_source(std::string_view source) = 0;
  virtual Answer<std::vector<model::Chunk>> chunks_of(std::string_view node_id) = 0;
  virtual Answer<std::vector<model::Chunk>> chunks(const std::vector<std::string>& ids) = 0;
  virtual Answer<std::vector<ChunkLite>> all_chunks_lite() = 0;
  // Hands every chunk's owner and text to `read` at once, in the order of
  // all_chunks_lite, as views that hold while `read` runs: a store that
  // keeps its chunks in memory hands over its own, copying none (and
  // `read` must then not call the store). Read from all_chunks_lite unless
  // a store has a cheaper way.
  virtual Answer<void> read_chunk_texts(const std::function<void(const std::vector<ChunkText>&)>& read);
  virtual Answer<Snapshot> snapshot() = 0;
  // Every node's id, kind and title, in id order; and the links from the
  // given nodes (in edge id order). Both are read from the snapshot unless
  // a store has a cheaper way.
  virtual Answer<NodeNames> node_names();
  virtual Answer<std::vector<model::Edge>> edges_from(const std::vector<std::string>& ids);
  // The links of one relation from the given nodes, in edge id order: those
  // of edges_from unless a store can leave the others uncopied.
  virtual Answer<std::vector<model::Edge>> rel_edges_from(const std::vector<std::string>& ids, std::string_view rel);
  // Writes what is held back (the file store's vector files); nothing here.
  virtual Answer<void> flush() { return {}; }
  virtual Answer<std::vector<model::Chunk>> chunks_missing_embedding(std::string_view model, std::size_t limit) = 0;
  virtual Answer<void> put_embeddings(std::string_view model, const std::vector<Embedding>& items) = 0;
  virtual Answer<Hits> lexical(std::string_view query, std::size_t limit) = 0;
  virtual Answer<Hits> vector(std::string_view model, const std::vector<float>& query, std::size_t limit) = 0;
  virtual Answer<Hits> name_match(const std::vector<std::string>& tokens, std::size_t limit) = 0;
  // Changes when the store's lexical index changes; 0 when it has none of its own.
  virtual std::uint64_t lexical_version() { return 0; }
  virtual Answer<Stats> stats() = 0;
  // The numbers of nodes, edges and chunks alone: those of stats unless a
  // store can count them without the rest (the file store's folder walk).
  virtual Answer<Counts> counts();
  virtual Answer<Presence> presence(std::string_view model) = 0;
  virtual Answer<void> clear() = 0;
  // The memory the open store costs, estimated.
  virtual std::uint64_t footprint() { return 16777216; }

  // One build run's writes. Between begin_run and commit_run a store that
  // writes whole files (the file store) applies each batch in memory only
  // (reads see it) and commit_run writes the files once; abandon_run ends
  // the run writing nothing, the files staying as they were before it.
  // Stores that write as they go have nothing to hold.
  virtual void begin_run() {}
  virtual Answer<void> commit_run() { return {}; }
  virtual void abandon_run() {}

  // A count that moves on with every write of nodes or links through this
  // store (apply and clear, whether or not they succeed), so what was built
  // from an earlier read can tell it is stale.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 protected:
  // Declared first in a write, it moves the generation on once the write
  // is over (its lock released, its files written), so a reader never
  // takes the new count with the old contents.
  struct Writing {
    GraphStore& store;
    ~Writing() { store.generation_.fetch_add(1, std::memory_order_acq_rel); }
  };

 private:
  std::atomic<std::uint64_t> generation_{0};
};

// Holds a store's writes for one run: commit() writes them; leaving the
// scope without it (a failure, an exception) writes nothing.
class HeldRun {
 public:
  explicit HeldRun(GraphStore& store) : store_(store) { store_.begin_run(); }
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;
  ~HeldRun() {
    if (!done_) store_.abandon_run();
  }
  Answer<void> commit() {
    done_ = true;
    return store_.commit_run();
  }

 private:
  GraphStore& store_;
  bool done_ = false;
};

}  // namespace rez::graph_store
