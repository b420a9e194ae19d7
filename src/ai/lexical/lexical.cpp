#include "ai/lexical/lexical.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "base/text/text.hpp"

namespace rez::lexical {

namespace {

bool word_char(char32_t c) { return c == U'_' || text::is_alphanumeric(c); }

// What each byte is to the word scan: ASCII letters, digits and '_' are
// the only ASCII word characters; a byte from 0x80 on starts a longer
// character, decoded to be judged.
enum : unsigned char { kGap, kPlain, kUpper, kUnderscore, kLong };
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c >= 0x80                                          ? kLong
           : c == '_'                                         ? kUnderscore
           : c >= 'A' && c <= 'Z'                             ? kUpper
           : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ? kPlain
                                                              : kGap;
  return t;
}();

bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

// camelCase and HTTPRequest parts of one snake part (original case).
std::vector<std::string_view> camel_parts(std::string_view s) {
  std::vector<std::pair<std::size_t, char32_t>> cps;  // byte offset, code point
  for (std::size_t at = 0; at < s.size();) {
    auto d = text::decode_step(s.substr(at));
    cps.emplace_back(at, d.cp);
    at += d.len ? d.len : 1;
  }
  auto upper = [](char32_t c) { return c >= U'A' && c <= U'Z'; };
  auto lower = [](char32_t c) { return (c >= U'a' && c <= U'z'); };
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 1; i < cps.size(); ++i) {
    const char32_t prev = cps[i - 1].second, cur = cps[i].second;
    const bool next_lower = i + 1 < cps.size() && lower(cps[i + 1].second);
    if ((lower(prev) && upper(cur)) || (upper(prev) && upper(cur) && next_lower)) {
      parts.push_back(s.substr(start, cps[i].first - start));
      start = cps[i].first;
    }
  }
  parts.push_back(s.substr(start));
  return parts;
}

// The pieces of one word: the word, then each snake part (when there are
// several), each followed by its camel parts (when there are several).
template <class Piece>
void word_pieces(std::string_view word, Piece&& piece) {
  piece(std::size_t{0}, word.size());
  std::vector<std::pair<std::size_t, std::size_t>> snake;  // offset, length
  std::size_t s = 0;
  for (std::size_t i = 0; i <= word.size(); ++i)
    if (i == word.size() || word[i] == '_') {
      if (i > s) snake.emplace_back(s, i - s);
      s = i + 1;
    }
  const bool split_snake = snake.size() > 1;
  for (const auto& [at, len] : snake) {
    if (split_snake) piece(at, len);
    const std::string_view part = word.substr(at, len);
    auto camel = camel_parts(part);
    if (camel.size() > 1)
      for (const auto& c : camel) piece(at + static_cast<std::size_t>(c.data() - part.data()), c.size());
  }
}

// A word of ASCII letters, digits and '_': lowering keeps each byte in its
// place, so every piece is the same range of the lowered word.
template <class Emit>
void ascii_word_tokens(std::string_view word, bool upper, bool underscore, std::string& lowered, Emit&& emit) {
  if (!upper && !underscore) {  // the common word: one token, itself
    if (word.size() >= 2) emit(word);
    return;
  }
  std::string_view low = word;
  if (upper) {
    lowered.assign(word);
    for (char& c : lowered)
      if (ascii_upper(c)) c = static_cast<char>(c - 'A' + 'a');
    low = lowered;
  }
  if (!underscore) {  // camel parts only: found without a list
    if (word.size() >= 2) emit(low);
    std::size_t start = 0;
    bool split = false;
    for (std::size_t i = 1; i < word.size(); ++i) {
      const char prev = word[i - 1], cur = word[i];
      const bool next_lower = i + 1 < word.size() && ascii_lower(word[i + 1]);
      if ((ascii_lower(prev) && ascii_upper(cur)) || (ascii_upper(prev) && ascii_upper(cur) && next_lower)) {
        if (!split) split = true;
        if (i - start >= 2) emit(low.substr(start, i - start));
        start = i;
      }
    }
    if (split && word.size() - start >= 2) emit(low.substr(start));
    return;
  }
  word_pieces(word, [&](std::size_t at, std::size_t len) {
    if (len >= 2) emit(low.substr(at, len));
  });
}

// Any other word: lowered piece by piece with the full Unicode rules.
template <class Emit>
void unicode_word_tokens(std::string_view word, Emit&& emit) {
  word_pieces(word, [&](std::size_t at, std::size_t len) {
    const std::string lower = text::to_lower(word.substr(at, len));
    if (text::char_count(lower) >= 2) emit(std::string_view(lower));
  });
}

// Past whole words of eight lower-case ASCII letters from i on.
std::size_t lower_run(std::string_view t, std::size_t i) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (i + 8 <= t.size()) {
    std::uint64_t w;
    std::memcpy(&w, t.data() + i, 8);
    if (w & highs) break;
    // Bytes below 0x80 plus these never carry into the next byte: the high
    // bit of the first says "at least a", of the second "past z".
    const std::uint64_t from_a = w + ones * (0x80 - 'a'), past_z = w + ones * (0x80 - 'z' - 1);
    if ((from_a & ~past_z & highs) != highs) break;
    i += 8;
  }
  return i;
}

// Term numbers in the order terms are first met: open addressing over a
// power-of-two table, the hash taken eight bytes at a time (the terms of
// one segment are interned once per occurrence, the index's hottest step).
class Interner {
 public:
  std::uint32_t intern(std::string_view t) {
    if ((names_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t h = hash(t);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint32_t s = slots_[i];
      if (s == 0) {
        names_.emplace_back(t);
        hashes_.push_back(h);
        slots_[i] = static_cast<std::uint32_t>(names_.size());
        return static_cast<std::uint32_t>(names_.size() - 1);
      }
      if (hashes_[s - 1] == h && names_[s - 1] == t) return s - 1;
    }
  }
  std::string take(std::uint32_t id) { return std::move(names_[id]); }

 private:
  static std::uint64_t hash(std::string_view t) {
    constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = t.size() * k;
    std::size_t i = 0;
    for (; i + 8 <= t.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, t.data() + i, 8);
      h = (h ^ w) * k;
      h ^= h >> 32;
    }
    if (i < t.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, t.data() + i, t.size() - i);
      h = (h ^ w) * k;
    }
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return h;
  }
  void grow() {
    std::vector<std::uint32_t> slots(std::max<std::size_t>(slots_.size() * 2, 256), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t id = 0; id < names_.size(); ++id) {
      std::size_t i = hashes_[id] & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = id + 1;
    }
    slots_ = std::move(slots);
  }
  std::vector<std::uint32_t> slots_;  // term number + 1; 0 free
  std::vector<std::string> names_;
  std::vector<std::uint64_t> hashes_;
};

// Calls emit with each token of the text in tokenize()'s order; the view
// lasts only for the call.
template <class Emit>
void each_token(std::string_view t, Emit&& emit) {
  std::string lowered;
  std::size_t at = 0;
  while (at < t.size()) {
    // Skip to the next word, then take it whole.
    const auto cls = [&](std::size_t i) { return kByteClass[static_cast<unsigned char>(t[i])]; };
    std::size_t start = at;
    while (start < t.size()) {
      const unsigned char k = cls(start);
      if (k == kGap) {
        ++start;
        continue;
      }
      if (k != kLong) break;
      auto d = text::decode_step(t.substr(start));
      if (word_char(d.cp) && d.valid) break;
      start += d.len ? d.len : 1;
    }
    std::size_t end = start;
    bool ascii = true, upper = false, underscore = false;
    while (end < t.size()) {
      end = lower_run(t, end);
      while (end < t.size() && cls(end) == kPlain) ++end;  // the run that needs no other look
      if (end == t.size()) break;
      const unsigned char k = cls(end);
      if (k == kGap) break;
      if (k == kUpper || k == kUnderscore) {
        upper = upper || k == kUpper;
        underscore = underscore || k == kUnderscore;
        ++end;
        continue;
      }
      auto d = text::decode_step(t.substr(end));
      if (!d.valid || !word_char(d.cp)) break;
      ascii = false;
      end += d.len;
    }
    at = end == start ? start + 1 : end;
    if (end == start) continue;
    const std::string_view word = t.substr(start, end - start);
    if (ascii)
      ascii_word_tokens(word, upper, underscore, lowered, emit);
    else
      unicode_word_tokens(word, emit);
  }
}

}  // namespace

std::vector<std::string> tokenize(std::string_view t) {
  std::vector<std::string> out;
  each_token(t, [&](std::string_view tok) { out.emplace_back(tok); });
  return out;
}

std::shared_ptr<const Bm25Index::Segment> Bm25Index::Segment::build(const std::vector<std::string_view>& bodies) {
  auto seg = std::make_shared<Segment>();
  // Each document's distinct terms with their counts, then the postings
  // laid out term by term.
  struct Counted {
    std::uint32_t term, doc, tf;
  };
  std::vector<Counted> counted;
  std::vector<std::uint32_t> per_term;  // postings of each term
  std::vector<std::uint32_t> doc_terms;
  Interner names;
  seg->lengths_.reserve(bodies.size());
  for (std::uint32_t n = 0; n < bodies.size(); ++n) {
    doc_terms.clear();
    each_token(bodies[n], [&](std::string_view tok) {
      const std::uint32_t id = names.intern(tok);
      if (id == per_term.size()) per_term.push_back(0);
      doc_terms.push_back(id);
    });
    seg->lengths_.push_back(static_cast<std::uint32_t>(doc_terms.size()));
    seg->tokens_ += doc_terms.size();
    std::sort(doc_terms.begin(), doc_terms.end());
    for (std::size_t i = 0; i < doc_terms.size();) {
      std::size_t j = i + 1;
      while (j < doc_terms.size() && doc_terms[j] == doc_terms[i]) ++j;
      counted.push_back(Counted{doc_terms[i], n, static_cast<std::uint32_t>(j - i)});
      ++per_term[doc_terms[i]];
      i = j;
    }
  }
  std::vector<std::uint32_t> first(per_term.size() + 1, 0);
  for (std::size_t k = 0; k < per_term.size(); ++k) first[k + 1] = first[k] + per_term[k];
  seg->postings_.resize(counted.size());
  std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
  for (const auto& c : counted) seg->postings_[fill[c.term]++] = Posting{c.doc, c.tf};  // documents stay in order
  seg->terms_.reserve(per_term.size());
  for (std::uint32_t k = 0; k < per_term.size(); ++k) seg->terms_.emplace(names.take(k), std::pair{first[k], first[k + 1]});
  return seg;
}

std::pair<const Bm25Index::Posting*, const Bm25Index::Posting*> Bm25Index::Segment::find(std::string_view term) const {
  auto it = terms_.find(term);
  if (it == terms_.end()) return {nullptr, nullptr};
  return {postings_.data() + it->second.first, postings_.data() + it->second.second};
}

Bm25Index Bm25Index::build(const std::vector<std::pair<std::string, std::string>>& docs) {
  std::vector<std::string> ids;
  std::vector<std::string_view> bodies;
  ids.reserve(docs.size());
  bodies.reserve(docs.size());
  for (const auto& [id, body] : docs) {
    ids.push_back(id);
    bodies.push_back(body);
  }
  std::vector<std::shared_ptr<const Segment>> segments;
  if (!docs.empty()) segments.push_back(Segment::build(bodies));
  return join(std::move(ids), std::move(segments));
}

Bm25Index Bm25Index::join(std::vector<std::string> ids, std::vector<std::shared_ptr<const Segment>> segments) {
  Bm25Index x;
  std::uint64_t docs = 0, total = 0;
  for (const auto& s : segments) {
    x.bases_.push_back(static_cast<std::uint32_t>(docs));
    docs += s->size();
    total += s->tokens_;
  }
  x.segments_ = std::move(segments);
  x.ids_ = std::move(ids);
  x.ids_.resize(docs);
  x.avgdl_ = docs == 0 ? 0 : static_cast<double>(total) / static_cast<double>(docs);
  return x;
}

std::vector<std::pair<std::string, float>> Bm25Index::search(std::string_view query, std::size_t limit) const {
  std::vector<std::pair<std::string, float>> out;
  if (limit == 0 || ids_.empty()) return out;
  auto terms = tokenize(query);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  const double n = static_cast<double>(ids_.size());
  std::vector<float> scores(ids_.size(), 0.0f);
  std::vector<std::uint32_t> scored;
  std::vector<bool> seen(ids_.size(), false);
  std::vector<std::pair<const Posting*, const Posting*>> runs(segments_.size());
  for (const auto& term : terms) {
    std::size_t df = 0;
    for (std::size_t s = 0; s < segments_.size(); ++s) {
      runs[s] = segments_[s]->find(term);
      df += static_cast<std::size_t>(runs[s].second - runs[s].first);
    }
    if (df == 0) continue;
    const double idf = std::log((n - static_cast<double>(df) + 0.5) / (static_cast<double>(df) + 0.5) + 1.0);
    for (std::size_t s = 0; s < segments_.size(); ++s)
      for (const Posting* p = runs[s].first; p != runs[s].second; ++p) {
        const std::uint32_t doc = bases_[s] + p->doc;
        const double tf = p->tf, dl = segments_[s]->lengths_[p->doc];
        const double denom = std::max(tf + 1.2 * (0.25 + 0.75 * dl / std::max(avgdl_, 1.0)), 1.1920929e-7);
        scores[doc] += static_cast<float>(idf * tf * 2.2 / denom);
        if (!seen[doc]) {
          seen[doc] = true;
          scored.push_back(doc);
        }
      }
  }
  out.reserve(scored.size());
  for (const std::uint32_t doc : scored) out.emplace_back(ids_[doc], scores[doc]);
  const auto order = [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  };
  if (out.size() > limit) {
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(limit), out.end(), order);
    out.resize(limit);
  } else {
    std::sort(out.begin(), out.end(), order);
  }
  return out;
}

}  // namespace rez::lexical
