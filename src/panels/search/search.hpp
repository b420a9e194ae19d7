#pragma once
// The project search: an in-process keyword index over everything a
// project holds as text, ranked by where each term occurs, with short
// plain-text snippets. No model and no outside engine: the index is built
// from the project's data on demand, shared read-only once built, and
// reused while the project's revision holds and it is at most 60 s old.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::project_search {

// The twelve known sources in their fixed order.
inline constexpr std::string_view kSources[] = {"steps",    "briefing", "artifacts", "files",  "tasks",  "scope",
                                                "prd",      "comments", "podcasts",  "memory", "skills", "roles"};
// The largest text body read into the index: 256 KiB.
inline constexpr std::size_t kBodyCap = 262144;

struct SearchDoc {
  std::string source;
  std::string id;
  std::string title;
  std::vector<std::string> tags;
  std::string body;
  json::Value ref = json::Value(json::Object{});
};

// A stored file whose text the index reads after the corpus: the
// document it fills and the file's id.
struct PendingRead {
  std::size_t doc = 0;
  std::string file_id;
};

struct SearchCorpus {
  std::vector<SearchDoc> documents;
  std::vector<std::string> skipped;
  std::vector<PendingRead> pending;
};

// The statistics of a built index.
struct IndexStats {
  std::uint64_t docs = 0;
  std::uint64_t terms = 0;
  std::vector<std::pair<std::string, std::uint64_t>> per_source;  // byte order
  std::string built_at;
  std::string backend;
  std::uint64_t rev = 0;
  std::vector<std::string> skipped;
};

// Immutable once built; shared between the cache and every caller.
struct ProjectSearchIndex {
  std::vector<SearchDoc> documents;
  // Per document: title, tags joined with one space, id, body; lowercased.
  std::vector<std::array<std::string, 4>> lowered;
  IndexStats stats;
};
using IndexPtr = std::shared_ptr<const ProjectSearchIndex>;

// Accepted source names; absent: every document is eligible.
using SourceSelection = std::set<std::string>;

struct Hit {
  std::string source, id, title, snippet;
  float score = 0;
  json::Value ref;
  std::vector<std::string> matched;
};

// Lowercased (full Unicode mapping), cut at every character that is not a
// letter or digit; pieces under two bytes dropped; order and repeats kept.
std::vector<std::string> tokenize(std::string_view text);
// A comma-separated selector: the accepted names, or the unknown-source
// sentence.
Result<SourceSelection> parse_sources(std::string_view text);
// Plain text around the densest cluster of matches, at most 160 bytes of
// the lowercased text, cut on character boundaries, "…" where it was cut.
std::string snippet(std::string_view text, const std::vector<std::string>& terms);
// The index over the documents; `collections` the names "records:<id>" of
// the collections the project declares (listed with 0 when empty).
ProjectSearchIndex build_index(std::vector<SearchDoc> documents, std::vector<std::string> skipped,
                               std::uint64_t rev, const std::vector<std::string>& collections,
                               std::string backend);
// At most `limit` hits, best first (equal scores keep corpus order).
std::vector<Hit> run_query(const ProjectSearchIndex& index, const std::vector<std::string>& terms,
                           const std::optional<SourceSelection>& sources, std::size_t limit);

json::Value stats_json(const IndexStats& s);
json::Value hit_json(const Hit& h);
// The answer of either engine: {q, terms, hits, stats}, `q` as received.
json::Value search_answer(std::string_view q, const std::vector<std::string>& terms, json::Array hits,
                          const IndexStats& stats);

// The index cache of the process: an entry is reused while its revision
// equals `rev` and it is at most 60 s old. The clock is steady time.
IndexPtr cache_get(const std::string& key, std::uint64_t rev);
void cache_put(const std::string& key, std::uint64_t rev, IndexPtr index);
// Moves the cache's clock forward for tests (how old every entry looks).
void cache_age_for_test(std::chrono::seconds by);

}  // namespace rez::project_search
