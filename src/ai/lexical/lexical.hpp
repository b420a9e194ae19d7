#pragma once
// Lexical search: identifier-aware tokens and a BM25 index over documents
// held in memory.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rez::lexical {

// Words split at characters that are not letters, digits or '_', each
// lower-cased, then its snake_case and camelCase parts; tokens of one
// character dropped. Empty exactly when the text holds no word of two
// letters or more.
std::vector<std::string> tokenize(std::string_view text);

class Bm25Index {
 public:
  // Each body tokenized with tokenize().
  static Bm25Index build(const std::vector<std::pair<std::string, std::string>>& docs);
  // The query's tokens, sorted and unique; by score descending, equal
  // scores by id ascending; at most `limit`.
  std::vector<std::pair<std::string, float>> search(std::string_view query, std::size_t limit) const;
  std::size_t size() const { return ids_.size(); }

 private:
  struct Posting {
    std::uint32_t doc = 0, tf = 0;
  };
  std::vector<std::string> ids_;
  std::vector<std::uint32_t> lengths_;
  std::unordered_map<std::string, std::vector<Posting>> postings_;
  double avgdl_ = 0;
};

}  // namespace rez::lexical
