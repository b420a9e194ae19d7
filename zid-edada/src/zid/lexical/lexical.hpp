#pragma once
// Lexical search: identifier-aware tokens, the search terms of a query, the
// full-text match expressions built from them, and a BM25 index over
// documents held in memory. Pure functions: no state, no locks.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rez::lexical {

// Words (runs of Unicode letters, digits and '_'), each followed by its
// snake_case parts and their camelCase pieces (or, with fewer than two
// snake parts, the camelCase pieces of the whole word); each lower-cased,
// pieces of one character dropped. getUserById gives getuserbyid, get,
// user, by, id.
std::vector<std::string> tokenize(std::string_view text);
// The camelCase pieces of a word in their own case (a boundary between a
// lower and an upper letter, between a letter and an ASCII digit either
// way, and before the last of a run of capitals followed by a lower
// letter); empty when the word has fewer than two.
std::vector<std::string_view> split_camel(std::string_view word);
// Appends the lower-cased piece when it has at least two characters.
void push_token(std::vector<std::string>& tokens, std::string_view piece);

// The 61 words a question's terms leave out.
const std::vector<std::string_view>& stop_words();
// Terms of three characters or more that are no stop word, each once.
std::vector<std::string> filter_terms(const std::vector<std::string>& terms);
// At most n distinct terms (compared whole), each cut to 64 characters.
std::vector<std::string> cap_terms(const std::vector<std::string>& terms, std::size_t n);

inline constexpr std::size_t kMaxQueryTerms = 24;

// The first occurrence of sep has a word character right before and after it.
bool joined_by(std::string_view word, std::string_view sep);
// The word's last ':' is inside it and only ASCII digits follow (main.c:42).
bool ends_with_line_number(std::string_view word);
// The word without the characters at both ends that are neither letters,
// digits nor one of # . / : _.
std::string_view trim_word(std::string_view word);
// Some word of the query names code: a::b, a#b, a.b, or file:line.
bool looks_like_code(std::string_view query);
// The terms matched against node names: for up to three words the filtered
// tokens of the whole query; for more, the tokens of the words that look
// like identifiers. Each term once.
std::vector<std::string> name_terms(std::string_view query);
// The capped tokens of the text joined by " OR " (tokens hold only word
// characters); empty when there is none.
std::string fts_query(std::string_view text);
// The first 24 words of the text, each cut to 64 characters and quoted as
// an FTS5 string, joined by " OR ".
std::string or_query(std::string_view text);
// The text's tokens, each once in first-seen order, joined by " OR "; and
// its first 24 white-space-separated words, each cut to 64 characters,
// joined by " OR " (both as a web-search query reads alternatives).
std::string token_alternatives(std::string_view text);
std::string word_alternatives(std::string_view text);
// The word as an FTS5 string: in double quotes, inner quotes doubled.
std::string quote_phrase(std::string_view word);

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
  // As join, document n taking the id std::to_string(n); the ids are not
  // held, each is made only for a document a search returns.
  static Bm25Index numbered(std::vector<std::shared_ptr<const Segment>> segments);
  // The query's tokens, sorted and unique; by score descending, equal
  // scores by id ascending; at most `limit`.
  std::vector<std::pair<std::string, float>> search(std::string_view query, std::size_t limit) const;
  std::size_t size() const { return docs_; }

 private:
  std::vector<std::string> ids_;  // none when numbered
  std::size_t docs_ = 0;
  bool numbered_ = false;
  std::vector<std::shared_ptr<const Segment>> segments_;
  std::vector<std::uint32_t> bases_;  // the first document number of each segment
  double avgdl_ = 0;
};

}  // namespace rez::lexical
