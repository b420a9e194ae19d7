#pragma once
// The embedding vectors of one model in a file store: entries (chunk id,
// chunk hash, vector) in file order with a map from chunk id to position,
// their two files (vectors/<model>.idx.json and <model>.bin), the check of
// a batch's width against the model's, and the brute-force cosine top-k.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result/result.hpp"

namespace rez::file_store {

struct VectorEntry {
  std::string chunk_id;
  std::string hash;
  std::vector<float> vector;
  bool operator==(const VectorEntry&) const = default;
};

class VectorIndex {
 public:
  const std::vector<VectorEntry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  // The width of the stored vectors; none while the index is empty.
  std::optional<std::size_t> width() const;
  const VectorEntry* find(std::string_view chunk_id) const;
  // Adds the entry, or replaces the chunk's entry in place.
  void put(VectorEntry e);
  // Removes the chunk's entry; the last entry takes its place.
  bool drop(std::string_view chunk_id);

  // The index file: a two-space pretty JSON array of [id, hash] pairs.
  std::string idx_json() const;
  // Every component of every vector as 4 little-endian bytes, in order.
  std::string bin_bytes() const;
  // An index from its two files; none when they do not fit each other (the
  // width follows from the length: L = 4 × pairs × width exactly).
  static std::optional<VectorIndex> load(std::string_view idx_json, std::optional<std::string_view> bin);

 private:
  friend std::vector<std::pair<std::string, float>> top_k(const std::vector<float>&, const VectorIndex&, std::size_t);
  void place(std::size_t at, VectorEntry e);
  std::vector<VectorEntry> entries_;
  std::vector<float> norms_;  // each entry's Euclidean norm, for the search
  std::unordered_map<std::string, std::size_t> at_;
};

// Refuses a batch of vectors whose width differs from the model's stored one
// (or within itself): "the embedder returned {w}-dimension vectors but the
// {model} table holds {d}: nothing was stored".
Status check_width(std::string_view model, const VectorIndex& index, const std::vector<std::vector<float>>& vectors);

// Best first (chunk id, cosine similarity), at most k; an empty query, a
// query of norm 0 or k = 0 give none.
std::vector<std::pair<std::string, float>> top_k(const std::vector<float>& query, const VectorIndex& index,
                                                 std::size_t k);

// Whether a model name may be a file stem in the vectors folder: no "/",
// "\", NUL or control character, and not "", "." or "..".
bool model_is_file_stem(std::string_view model);

}  // namespace rez::file_store
