#pragma once
// Lexical search: identifier-aware tokens and a BM25 index over documents
// held in memory.
#include <cstdint>
#include <memory>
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
  struct Posting {
    std::uint32_t doc = 0, tf = 0;
  };

 public:
  // The postings of a run of documents tokenized together, numbered from 0
  // within the run. A run stays valid while its documents do not change, so
  // an index over many runs rebuilds only the runs that changed.
  class Segment {
   public:
    static std::shared_ptr<const Segment> build(const std::vector<std::string_view>& bodies);
    std::size_t size() const { return lengths_.size(); }

   private:
    friend class Bm25Index;
    struct Hash {
      using is_transparent = void;
      std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // Postings of the term, in document order; empty when the run lacks it.
    std::pair<const Posting*, const Posting*> find(std::string_view term) const;
    std::vector<std::uint32_t> lengths_;
    std::uint64_t tokens_ = 0;
    std::unordered_map<std::string, std::pair<std::uint32_t, std::uint32_t>, Hash, std::equal_to<>> terms_;
    std::vector<Posting> postings_;  // each term's run [first, second) in terms_
  };

  // Each body tokenized with tokenize().
  static Bm25Index build(const std::vector<std::pair<std::string, std::string>>& docs);
  // The documents of the segments in their order (the first segment's
  // documents first), document n taking ids[n]; ids must count them all.
  static Bm25Index join(std::vector<std::string> ids, std::vector<std::shared_ptr<const Segment>> segments);
  // The query's tokens, sorted and unique; by score descending, equal
  // scores by id ascending; at most `limit`.
  std::vector<std::pair<std::string, float>> search(std::string_view query, std::size_t limit) const;
  std::size_t size() const { return ids_.size(); }

 private:
  std::vector<std::string> ids_;
  std::vector<std::shared_ptr<const Segment>> segments_;
  std::vector<std::uint32_t> bases_;  // the first document number of each segment
  double avgdl_ = 0;
};

}  // namespace rez::lexical
