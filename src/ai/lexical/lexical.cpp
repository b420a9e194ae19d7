#include "ai/lexical/lexical.hpp"

#include <algorithm>
#include <cmath>

#include "base/text/text.hpp"

namespace rez::lexical {

namespace {

bool word_char(char32_t c) { return c == U'_' || text::is_alphanumeric(c); }

void keep(std::vector<std::string>& out, std::string_view piece) {
  std::string lower = text::to_lower(piece);
  if (text::char_count(lower) >= 2) out.push_back(std::move(lower));
}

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

}  // namespace

std::vector<std::string> tokenize(std::string_view t) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < t.size()) {
    // Skip to the next word, then take it whole.
    std::size_t start = at;
    while (start < t.size()) {
      auto d = text::decode_step(t.substr(start));
      if (word_char(d.cp) && d.valid) break;
      start += d.len ? d.len : 1;
    }
    std::size_t end = start;
    while (end < t.size()) {
      auto d = text::decode_step(t.substr(end));
      if (!d.valid || !word_char(d.cp)) break;
      end += d.len;
    }
    at = end == start ? start + 1 : end;
    if (end == start) continue;
    const std::string_view word = t.substr(start, end - start);
    keep(out, word);
    std::vector<std::string_view> snake;
    std::size_t s = 0;
    for (std::size_t i = 0; i <= word.size(); ++i)
      if (i == word.size() || word[i] == '_') {
        if (i > s) snake.push_back(word.substr(s, i - s));
        s = i + 1;
      }
    const bool split_snake = snake.size() > 1;
    for (const auto& part : snake) {
      if (split_snake) keep(out, part);
      auto camel = camel_parts(part);
      if (camel.size() > 1)
        for (const auto& c : camel) keep(out, c);
    }
  }
  return out;
}

Bm25Index Bm25Index::build(const std::vector<std::pair<std::string, std::string>>& docs) {
  Bm25Index x;
  std::uint64_t total = 0;
  for (std::uint32_t n = 0; n < docs.size(); ++n) {
    x.ids_.push_back(docs[n].first);
    const auto tokens = tokenize(docs[n].second);
    x.lengths_.push_back(static_cast<std::uint32_t>(tokens.size()));
    total += tokens.size();
    std::unordered_map<std::string_view, std::uint32_t> tf;
    for (const auto& tok : tokens) ++tf[tok];
    for (const auto& [tok, f] : tf) x.postings_[std::string(tok)].push_back(Posting{n, f});
  }
  x.avgdl_ = docs.empty() ? 0 : static_cast<double>(total) / static_cast<double>(docs.size());
  return x;
}

std::vector<std::pair<std::string, float>> Bm25Index::search(std::string_view query, std::size_t limit) const {
  std::vector<std::pair<std::string, float>> out;
  if (limit == 0 || ids_.empty()) return out;
  auto terms = tokenize(query);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  const double n = static_cast<double>(ids_.size());
  std::unordered_map<std::uint32_t, float> scores;
  for (const auto& term : terms) {
    auto it = postings_.find(term);
    if (it == postings_.end()) continue;
    const double df = static_cast<double>(it->second.size());
    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    for (const auto& p : it->second) {
      const double tf = p.tf, dl = lengths_[p.doc];
      const double denom = std::max(tf + 1.2 * (0.25 + 0.75 * dl / std::max(avgdl_, 1.0)), 1.1920929e-7);
      scores[p.doc] += static_cast<float>(idf * tf * 2.2 / denom);
    }
  }
  out.reserve(scores.size());
  for (const auto& [doc, s] : scores) out.emplace_back(ids_[doc], s);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace rez::lexical
