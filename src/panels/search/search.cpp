/*
 * Builds an in-memory keyword index and answers queries from it. build_index lowercases the title,
 * tags, id and body of each document once; run_query searches those copies for substrings, ranks
 * and cuts the documents, and takes each snippet from the original body. Terms must arrive
 * lowercased, as tokenize yields them, because the search does not fold case again. The documents
 * and their lowercased copies are parallel, so one position addresses both. Finished indexes are
 * cached per key under one mutex and handed out as shared pointers, which stay valid after an
 * entry is replaced.
 */
#include "panels/search/search.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/text/text.hpp"
#include "base/time/time.hpp"

namespace rez::project_search {

namespace {

// Pieces of an already lowercased text.
template <class F>
void each_term_lowered(std::string_view lowered, F&& f) {
  // start is the first byte of the current piece and i the byte being read. A separator closes the
  // piece and moves start past itself, so "ab-c" yields "ab", and "c" is dropped as too short.
  std::size_t start = 0, i = 0;
  auto flush = [&](std::size_t end) {
    // The length counts bytes, so a lone "é", two bytes in UTF-8, is kept while a lone "a" is not.
    if (end - start >= 2) f(lowered.substr(start, end - start));
  };
  while (i < lowered.size()) {
    const auto c = static_cast<unsigned char>(lowered[i]);
    if (c < 0x80) {
      const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!word) {
        flush(i);
        start = i + 1;
      }
      ++i;
      continue;
    }
    const auto d = text::decode_step(lowered.substr(i));
    // Advancing by at least one byte keeps the loop from standing still when the decoder reports
    // no length.
    const std::size_t len = d.len ? d.len : 1;
    if (!d.valid || !text::is_alphanumeric(d.cp)) {
      flush(i);
      start = i + len;
    }
    i += len;
  }
  // A last word with no separator after it is delivered here.
  flush(lowered.size());
}

// Non-overlapping occurrences, left to right.
std::size_t count_in(std::string_view hay, std::string_view needle) {
  // The search moves on by the needle's length, so an empty needle would be found at the same
  // place forever.
  if (needle.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// A collection id: 2 to 32 characters, a lowercase ASCII letter first, then
// lowercase ASCII letters, digits or '_'.
bool collection_id_ok(std::string_view id) {
  if (id.size() < 2 || id.size() > 32 || id[0] < 'a' || id[0] > 'z') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  const std::string lowered = text::to_lower(text);
  std::vector<std::string> out;
  each_term_lowered(lowered, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

Result<SourceSelection> parse_sources(std::string_view text) {
  SourceSelection out;
  std::size_t start = 0;
  // After the last piece start is one past the size, which ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string piece = text::to_lower(text::trim(text.substr(start, comma - start)));
    start = comma + 1;
    // Text made only of commas and blanks gives an empty selection. run_query then admits no
    // document, unlike with an absent selection, which admits all.
    if (piece.empty()) continue;
    const bool known = piece == "knowledge" || std::find(std::begin(kSources), std::end(kSources), piece) !=
                                                   std::end(kSources);
    // Only the form of a collection id is checked, not whether the project declares it. The 8 is
    // the length of "records:".
    const bool record = piece.starts_with("records:") && collection_id_ok(std::string_view(piece).substr(8));
    if (!known && !record) {
      std::string list;
      for (auto s : kSources) list += (list.empty() ? "" : ", ") + std::string(s);
      return std::unexpected(Error("unknown source '" + piece + "' — sources are: " + list +
                             ", plus 'knowledge' (knowledge-tagged step blocks) and 'records:<collection>' for a "
                             "collection the project declares"));
    }
    out.insert(piece);
  }
  return out;
}

std::string snippet(std::string_view body, const std::vector<std::string>& terms) {
  const std::string_view trimmed = text::trim(body);
  if (trimmed.empty()) return {};
  // The lowercased text with, for every byte of it, the offset in the
  // trimmed text of the character it came from, and one final entry.
  std::string lowered;
  std::vector<std::size_t> origin;
  lowered.reserve(trimmed.size());
  origin.reserve(trimmed.size() + 1);
  for (std::size_t i = 0; i < trimmed.size();) {
    const auto d = text::decode_step(trimmed.substr(i));
    const std::size_t len = d.len ? d.len : 1;
    const auto c = static_cast<unsigned char>(trimmed[i]);
    const std::string piece = c < 0x80 ? std::string(1, static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c))
                                       : text::to_lower(trimmed.substr(i, len));
    lowered += piece;
    // Lowercasing can change a character's byte length, so each lowered byte records where its
    // character began. For "İa" the full mapping turns two bytes into three, and origin becomes 0,
    // 0, 0, 2 and the final 3.
    origin.insert(origin.end(), piece.size(), i);
    i += len;
  }
  // With this entry hi may equal the lowered size and still map to the end of the text.
  origin.push_back(trimmed.size());
  std::vector<std::size_t> positions;
  for (const auto& t : terms) {
    if (t.empty()) continue;
    for (std::size_t at = lowered.find(t); at != std::string::npos; at = lowered.find(t, at + t.size()))
      positions.push_back(at);
  }
  // Positions were gathered term by term, but the binary search below needs them ascending across
  // all terms.
  std::sort(positions.begin(), positions.end());
  constexpr std::size_t kWidth = 160, kLead = 24;
  std::size_t anchor = 0, best = 0;
  // For each match, counts the matches that start within kWidth bytes from it; the strict
  // comparison keeps the earliest of equal clusters. Matches at 10, 200, 250 and 300 count 1, 3, 2
  // and 1, so the anchor is 200.
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const std::size_t end =
        std::lower_bound(positions.begin() + static_cast<std::ptrdiff_t>(i), positions.end(), positions[i] + kWidth) -
        positions.begin();
    if (end - i > best) {
      best = end - i;
      anchor = positions[i];
    }
  }
  // The test avoids unsigned wraparound near the start. An anchor of 200 gives the range 176 to
  // 336 in a long text; without matches the anchor stays 0 and the opening is shown.
  const std::size_t lo = anchor > kLead ? anchor - kLead : 0;
  const std::size_t hi = std::min(lo + kWidth, lowered.size());
  // A cut inside a character's lowercase bytes already maps to that character's start, so this
  // side needs no adjustment.
  const std::size_t from = origin[lo];
  std::size_t to = origin[hi];
  // An end inside a character's lowercase bytes takes the whole character.
  if (hi < lowered.size() && hi > 0 && origin[hi] == origin[hi - 1]) {
    std::size_t k = hi;
    while (k < lowered.size() && origin[k] == origin[hi]) ++k;
    to = origin[k];
  }
  std::string out;
  if (from > 0) out += "…";
  out += text::trim(trimmed.substr(from, to - from));
  if (to < trimmed.size()) out += "…";
  return out;
}

ProjectSearchIndex build_index(std::vector<SearchDoc> documents, std::vector<std::string> skipped, std::uint64_t rev,
                               const std::vector<std::string>& collections, std::string backend) {
  ProjectSearchIndex ix;
  ix.lowered.reserve(documents.size());
  // Looked up by view, so a term already counted costs no string; terms
  // are short, so a byte-wise hash inline beats the library's.
  struct ViewHash {
    using is_transparent = void;
    // Reading bytes as unsigned keeps those from 0x80 up from being sign-extended before the xor.
    std::size_t operator()(std::string_view v) const {
      std::uint64_t h = 1469598103934665603ull;
      for (unsigned char c : v) h = (h ^ c) * 1099511628211ull;
      return static_cast<std::size_t>(h);
    }
  };
  // Lookup by view needs both is_transparent in the hash and the untyped equal_to.
  std::unordered_set<std::string, ViewHash, std::equal_to<>> distinct;
  distinct.reserve(4096);
  // Seeding with zeros lists every known source and declared collection even when it has no
  // document.
  std::map<std::string, std::uint64_t> per_source;
  for (auto s : kSources) per_source.emplace(s, 0);
  for (const auto& c : collections) per_source.emplace(c, 0);
  for (const auto& d : documents) {
    std::string tags;
    for (const auto& t : d.tags) {
      if (!tags.empty()) tags += ' ';
      tags += t;
    }
    // run_query weighs these fields by position, so the order here and the scores there must
    // change together.
    std::array<std::string, 4> low{text::to_lower(d.title), text::to_lower(tags), text::to_lower(d.id),
                                   text::to_lower(d.body)};
    for (const auto& l : low)
      each_term_lowered(l, [&](std::string_view t) {
        if (!distinct.contains(t)) distinct.emplace(t);
      });
    // The move has to follow the term loop, whose views point into these strings.
    ix.lowered.push_back(std::move(low));
    ++per_source[d.source];
  }
  ix.stats.docs = documents.size();
  ix.stats.terms = distinct.size();
  ix.stats.per_source.assign(per_source.begin(), per_source.end());
  ix.stats.built_at = time::now_rfc3339();
  ix.stats.backend = std::move(backend);
  ix.stats.rev = rev;
  ix.stats.skipped = std::move(skipped);
  // Moved last, because the loop and the docs figure above still read the vector.
  ix.documents = std::move(documents);
  return ix;
}

std::vector<Hit> run_query(const ProjectSearchIndex& index, const std::vector<std::string>& terms,
                           const std::optional<SourceSelection>& sources, std::size_t limit) {
  struct Scored {
    std::size_t doc;
    float score;
  };
  std::vector<Scored> scored;
  // "knowledge" also admits documents by tag, whatever their source, in addition to those of the
  // other selected sources.
  const bool knowledge = sources && sources->contains("knowledge");
  for (std::size_t i = 0; i < index.documents.size(); ++i) {
    const auto& d = index.documents[i];
    if (sources && !sources->contains(d.source) &&
        !(knowledge && std::find(d.tags.begin(), d.tags.end(), "knowledge") != d.tags.end()))
      continue;
    const auto& low = index.lowered[i];
    double score = 0;
    // Without terms each eligible document scores 1, so the result is the first ones in corpus
    // order.
    if (terms.empty()) score = 1;
    // Terms match inside words, so "plan" also finds "planning", and a term repeated in the query
    // scores again.
    for (const auto& t : terms) {
      if (low[0].find(t) != std::string::npos) score += 3;
      if (low[1].find(t) != std::string::npos) score += 2;
      if (low[2].find(t) != std::string::npos) score += 1.5;
      // Repeats in the body add ever less: one occurrence gives 1 and three give about 2.10, so
      // with a title match the latter document scores about 5.10.
      if (const std::size_t n = count_in(low[3], t)) score += std::log(static_cast<double>(n)) + 1;
    }
    if (score > 0) scored.push_back({i, static_cast<float>(score)});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  // Cutting first means snippets are built only for the hits that are returned.
  if (scored.size() > limit) scored.resize(limit);
  std::vector<Hit> out;
  out.reserve(scored.size());
  for (const auto& s : scored) {
    const auto& d = index.documents[s.doc];
    const auto& low = index.lowered[s.doc];
    Hit h{d.source, d.id, d.title, snippet(d.body, terms), s.score, d.ref, {}};
    for (const auto& t : terms)
      if (std::any_of(low.begin(), low.end(), [&](const std::string& l) { return l.find(t) != std::string::npos; }))
        h.matched.push_back(t);
    out.push_back(std::move(h));
  }
  return out;
}

json::Value stats_json(const IndexStats& s) {
  json::Object per;
  for (const auto& [k, v] : s.per_source) per.push_back(k, static_cast<unsigned long long>(v));
  json::Array skipped;
  for (const auto& k : s.skipped) skipped.push_back(k);
  json::Object o;
  o.push_back("docs", static_cast<unsigned long long>(s.docs));
  o.push_back("terms", static_cast<unsigned long long>(s.terms));
  o.push_back("perSource", std::move(per));
  o.push_back("builtAt", s.built_at);
  o.push_back("backend", s.backend);
  o.push_back("rev", static_cast<unsigned long long>(s.rev));
  o.push_back("skipped", std::move(skipped));
  return json::Value(std::move(o));
}

json::Value search_answer(std::string_view q, const std::vector<std::string>& terms, json::Array hits,
                          const IndexStats& stats) {
  json::Array term_list;
  for (const auto& t : terms) term_list.push_back(t);
  json::Object o;
  o.push_back("q", std::string(q));
  o.push_back("terms", std::move(term_list));
  o.push_back("hits", std::move(hits));
  o.push_back("stats", stats_json(stats));
  return json::Value(std::move(o));
}

json::Value hit_json(const Hit& h) {
  json::Array matched;
  for (const auto& m : h.matched) matched.push_back(m);
  json::Object o;
  o.push_back("source", h.source);
  o.push_back("id", h.id);
  o.push_back("title", h.title);
  o.push_back("snippet", h.snippet);
  o.push_back("score", static_cast<double>(h.score));
  o.push_back("ref", h.ref);
  o.push_back("matched", std::move(matched));
  return json::Value(std::move(o));
}

namespace {

// built includes the skew in force when the entry was stored, so an age must be taken from a clock
// that includes the skew too.
struct CacheEntry {
  std::uint64_t rev = 0;
  std::chrono::steady_clock::time_point built;
  IndexPtr index;
};
// Guards both the map and the skew.
std::mutex g_cache_mutex;
std::unordered_map<std::string, CacheEntry> g_cache;
std::chrono::seconds g_cache_skew{0};

}  // namespace

IndexPtr cache_get(const std::string& key, std::uint64_t rev) {
  std::lock_guard lock(g_cache_mutex);
  auto it = g_cache.find(key);
  // Any difference in revision is a miss, even a lower one. The old entry stays until cache_put
  // overwrites it.
  if (it == g_cache.end() || it->second.rev != rev) return nullptr;
  if (std::chrono::steady_clock::now() + g_cache_skew - it->second.built > std::chrono::seconds(60)) return nullptr;
  return it->second.index;
}

void cache_put(const std::string& key, std::uint64_t rev, IndexPtr index) {
  std::lock_guard lock(g_cache_mutex);
  g_cache[key] = CacheEntry{rev, std::chrono::steady_clock::now() + g_cache_skew, std::move(index)};
}

void cache_age_for_test(std::chrono::seconds by) {
  std::lock_guard lock(g_cache_mutex);
  // After a shift of 61 s, entries stored earlier are too old, while later ones start from the
  // shifted clock and count as fresh.
  g_cache_skew += by;
}

}  // namespace rez::project_search
