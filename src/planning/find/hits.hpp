#pragma once
// What one find gives: hits of the projects in scope, fused into one list
// by weighted reciprocal rank fusion, and the conversion of a keyword-index
// hit into a find hit.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace rez::find {

struct FindHit {
  std::string project_id;
  std::string project_title;
  std::string kind;
  std::string id;
  std::string title;
  std::string snippet;
  std::optional<std::string> path;
  std::optional<std::uint32_t> line;
  std::optional<std::string> status;
  float score = 0;
  std::string source;  // "kg" or "search"
  json::Value origin;
  static const json::Record<FindHit>& json_record();
};

// One project's search: its hits best first, its place in the scope and
// whether the knowledge graph answered.
struct ProjectHits {
  std::vector<FindHit> hits;
  std::size_t order = 0;
  bool from_graph = false;
};

// The hits of every project fused: weight over (60 + rank + 1), the
// keyword index weighing 0.7 and a graph project its first score against
// the best (held to 0.25..1); file and doc paths and keyword notes once.
std::vector<FindHit> fuse_hits(std::vector<ProjectHits> results, std::size_t limit);

// One hit of a project's keyword index.
struct KeywordHit {
  std::string source;
  std::string id;
  std::string title;
  std::string snippet;
  float score = 0;
  std::optional<json::Value> ref;
};
struct SearchContext {
  std::vector<std::string> kinds;  // empty: every kind
  // (source, id) -> the item's full text.
  const std::map<std::pair<std::string, std::string>, std::string>* texts = nullptr;
  std::string project_id;
};
std::optional<FindHit> search_hit(const SearchContext& cx, const KeywordHit& hit);

// The find kind of a keyword-index source (tasks -> task, memory -> note...).
std::string kind_of_source(std::string_view source);
// Hits of these kinds carry a file path: doc, dir, file, symbol, system.
bool kind_has_path(std::string_view kind);
// The longest beginning of at most n bytes that ends on a character boundary.
std::string clip_bytes(std::string_view text, std::size_t n);

// Per-project failures as {projectId, error} objects, in order.
json::Array error_entries(const std::vector<std::pair<std::string, std::string>>& failures);

}  // namespace rez::find
