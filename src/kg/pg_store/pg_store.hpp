#pragma once
// A project's knowledge graph kept in the machine's Postgres database: the
// graph store over the rez.kg_* tables, one database job per operation.
// Without the vector extension the vectors are read from their `vec`
// arrays (cached per model until this store writes again) and scored here
// by cosine, as the extension would score them. Lists come in the file
// store's orders: by id, or in the order the ids were asked in.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zid/graph_store/graph_store.hpp"

namespace rez::pg_store {

// The three lists the name match is given for the search terms: each term
// with "%" and "_" taken out is an exact term, "%term%" its contains-pattern
// and "term%" its prefix-pattern (a term left empty is dropped).
struct NamePatterns {
  std::vector<std::string> contains, exact, prefix;
};
NamePatterns name_patterns(const std::vector<std::string>& terms);

// Best first (chunk id, 1 − cosine distance), at most k: the distance is
// worked out in 64 bits, then narrowed to 32 before it is taken from 1, so
// a vector equal to the query scores exactly 1. Rows of another width or
// of norm 0 take no part; ties go by chunk id.
graph_store::Hits score_vectors(const std::vector<float>& query,
                                const std::vector<std::pair<std::string, std::vector<float>>>& rows, std::size_t k);

class PgStore final : public graph_store::GraphStore {
 public:
  // `file_index` tells that the project's kg folder holds a file-store
  // index, which this store does not read.
  explicit PgStore(std::string project_id, bool file_index = false);

  const std::string& project_id() const { return project_; }
  bool file_index() const { return file_index_; }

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
  // Node ids with 1 for a title or name equal to a term, 0.7 for one that
  // starts with a term, 0.4 for the rest, in the database's name order.
  graph_store::Answer<graph_store::Hits> name_match(const std::vector<std::string>& tokens,
                                                    std::size_t limit) override;
  // 2 when every chunk carries its identifier tokens, 1 while some written
  // before them are searched by their English words only; 0 when the
  // database does not answer.
  std::uint64_t lexical_version() override;
  graph_store::Answer<graph_store::Stats> stats() override;
  graph_store::Answer<graph_store::Presence> presence(std::string_view model) override;
  graph_store::Answer<void> clear() override;
  std::uint64_t footprint() override { return 0; }

 private:
  using VectorRows = std::vector<std::pair<std::string, std::vector<float>>>;
  graph_store::Answer<std::shared_ptr<const VectorRows>> vectors_of(const std::string& model);
  void forget_vectors();

  std::string project_;
  bool file_index_;
  std::mutex mu_;
  struct Cached {
    std::uint64_t connection = 0;
    std::shared_ptr<const VectorRows> rows;
  };
  std::map<std::string, Cached, std::less<>> vectors_;
  std::uint64_t writes_ = 0;  // moves on with every write: a read begun before one caches nothing
};

}  // namespace rez::pg_store
