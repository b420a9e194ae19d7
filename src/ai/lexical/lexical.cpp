#include "ai/lexical/lexical.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/text/text.hpp"

namespace rez::lexical {

namespace {

bool word_char(char32_t c) { return c == U'_' || text::is_alphanumeric(c); }

// ASCII letters, digits and '_' (the only ASCII word characters).
constexpr std::array<bool, 128> kAsciiWord = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c < 128; ++c)
    t[c] = c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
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

// Calls emit with each token of the text in tokenize()'s order; the view
// lasts only for the call.
template <class Emit>
void each_token(std::string_view t, Emit&& emit) {
  std::string lowered;
  std::size_t at = 0;
  while (at < t.size()) {
    // Skip to the next word, then take it whole.
    std::size_t start = at;
    while (start < t.size()) {
      const auto b = static_cast<unsigned char>(t[start]);
      if (b < 0x80) {
        if (kAsciiWord[b]) break;
        ++start;
        continue;
      }
      auto d = text::decode_step(t.substr(start));
      if (word_char(d.cp) && d.valid) break;
      start += d.len ? d.len : 1;
    }
    std::size_t end = start;
    bool ascii = true, upper = false, underscore = false;
    while (end < t.size()) {
      const auto b = static_cast<unsigned char>(t[end]);
      if (b < 0x80) {
        if (!kAsciiWord[b]) break;
        upper = upper || ascii_upper(static_cast<char>(b));
        underscore = underscore || b == '_';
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
  std::unordered_map<std::string, std::pair<std::uint32_t, std::uint32_t>, Hash, std::equal_to<>>& terms = seg->terms_;
  seg->lengths_.reserve(bodies.size());
  for (std::uint32_t n = 0; n < bodies.size(); ++n) {
    doc_terms.clear();
    each_token(bodies[n], [&](std::string_view tok) {
      auto it = terms.find(tok);
      if (it == terms.end()) {
        it = terms.emplace(std::string(tok), std::pair<std::uint32_t, std::uint32_t>{
                                                 static_cast<std::uint32_t>(per_term.size()), 0})
                 .first;
        per_term.push_back(0);
      }
      doc_terms.push_back(it->second.first);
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
  for (auto& [term, run] : terms) run = {first[run.first], first[run.first + 1]};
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
