#pragma once
// A project's keyword index: its steps, tasks and documents with their
// texts, ranked by BM25. Built at most once per project change (the
// changelog's count) and kept for a minute.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "planning/find/hits.hpp"
#include "zid/lexical/lexical.hpp"

namespace rez::find {

struct IndexEntry {
  std::string source;  // steps, tasks, records:<collection>, artifacts
  std::string id;
  std::string title;
  std::string body;
  json::Value ref;  // where the hit leads
};

struct ProjectSearchIndex {
  std::vector<IndexEntry> entries;
  std::map<std::pair<std::string, std::string>, std::string> texts;  // (source, id) -> title and body
  lexical::Bm25Index bm25;
  std::uint64_t stamp = 0;
};

// The project's entries in order: its steps, its task records, the records
// of its declared collections, its documents.
Result<std::vector<IndexEntry>> collect_entries(const std::filesystem::path& root, std::string_view id);
ProjectSearchIndex build_index(std::vector<IndexEntry> entries, std::uint64_t stamp);
// The index, from the cache while the project has not changed and the
// entry is at most 60 s old.
Result<std::shared_ptr<const ProjectSearchIndex>> project_index(const std::filesystem::path& root,
                                                                std::string_view id);
// At most `limit` entries ranked by the query, as keyword hits.
std::vector<KeywordHit> query_index(const ProjectSearchIndex& index, std::string_view q, std::size_t limit);
// A plain-text excerpt of at most `width` characters around the first term found.
std::string snippet(std::string_view text, std::string_view q, std::size_t width);

}  // namespace rez::find
