#pragma once
// A project's knowledge base, derived from its guide on every read: the
// blocks tagged as knowledge and the blocks that carry a concept, with
// their tags counted and a word or tag filter. Nothing is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "v2/project_records/records.hpp"

namespace rez::kg_api {

struct KnowledgeEntry {
  std::string id;  // "kb_" + the block's id
  std::string title;
  std::string body;
  std::vector<std::string> tags;
  std::string step_id;
  std::string step_title;
  std::string block_id;
  std::string source;  // "knowledge", else the block's kind
  static const json::Record<KnowledgeEntry>& json_record();
};

struct TagCount {
  std::string tag;
  std::uint64_t count = 0;
  static const json::Record<TagCount>& json_record();
};

struct KnowledgeAnswer {
  std::vector<KnowledgeEntry> entries;
  std::uint64_t total = 0;
  std::vector<TagCount> tags;
  static const json::Record<KnowledgeAnswer>& json_record();
};

// The entries of a project's steps, in step then block order.
std::vector<KnowledgeEntry> knowledge_entries(const std::vector<project::Step>& steps);
// Every tag with the entries carrying it (a tag twice in one entry counts
// twice), most used first, ties by the tag's bytes.
std::vector<TagCount> tag_counts(const std::vector<KnowledgeEntry>& entries);
// The answer to the route: `total` and `tags` over every entry; the entries
// whose title, body or a tag holds `q` (ASCII case ignored; an empty `q`
// keeps all), else with `tag` among their tags, else all.
KnowledgeAnswer knowledge_answer(const std::vector<project::Step>& steps, const std::optional<std::string>& q,
                                 const std::optional<std::string>& tag);

}  // namespace rez::kg_api
