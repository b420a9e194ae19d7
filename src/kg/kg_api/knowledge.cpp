/*
 * Turns the blocks of a guide's steps into entries, counts their tags and filters the entries for
 * one request. knowledge_answer first builds all entries, takes the total and the tag counts from
 * them, and only then erases what the filter rejects, so a search narrows the entries but not the
 * counts. The json_record functions give the JSON keys under which entries, counts and answer are
 * written.
 */
#include "kg/kg_api/knowledge.hpp"

#include <algorithm>
#include <map>

#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::kg_api {

namespace {

// An absent key and a value of another type both give an empty text, so an odd block is never an
// error.
std::string knowledge_text(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

// Elements that are not strings are skipped one by one: ["a","c",1] gives a and c. Anything but an
// array gives an empty list.
std::vector<std::string> knowledge_text_list(const json::Value* v) {
  std::vector<std::string> out;
  if (v && v->is_array())
    for (const json::Value& e : v->as_array())
      if (e.is_string()) out.push_back(e.as_string());
  return out;
}

// Only `hay` is lowered here; the caller must pass the needle already lowered, or its capitals
// never match.
bool holds(std::string_view hay, std::string_view lowered_needle) {
  return text::ascii_lower(hay).find(lowered_needle) != std::string::npos;
}

}  // namespace

const json::Record<KnowledgeEntry>& KnowledgeEntry::json_record() {
  using R = KnowledgeEntry;
  // Built on the first call and kept. The quoted names are the JSON keys, which differ from the
  // members for the step and block fields.
  static const auto r = json::record<R>(
      "KnowledgeEntry", json::field("id", &R::id), json::field("title", &R::title), json::field("body", &R::body),
      json::field("tags", &R::tags), json::field("stepId", &R::step_id), json::field("stepTitle", &R::step_title),
      json::field("blockId", &R::block_id), json::field("source", &R::source));
  return r;
}

const json::Record<TagCount>& TagCount::json_record() {
  using R = TagCount;
  static const auto r = json::record<R>("TagCount", json::field("tag", &R::tag), json::field("count", &R::count));
  return r;
}

const json::Record<KnowledgeAnswer>& KnowledgeAnswer::json_record() {
  using R = KnowledgeAnswer;
  static const auto r = json::record<R>("KnowledgeAnswer", json::field("entries", &R::entries),
                                        json::field("total", &R::total), json::field("tags", &R::tags));
  return r;
}

std::vector<KnowledgeEntry> knowledge_entries(const std::vector<project::Step>& steps) {
  std::vector<KnowledgeEntry> out;
  for (const project::Step& step : steps)
    for (const project::Block& b : step.blocks) {
      // A block's data are its keys beside its id and kind.
      const json::Object& data = b.rest;
      KnowledgeEntry e;
      // The type decides first: a "knowledge" block reads `title` even if it also has a `concept`.
      if (b.type == "knowledge") {
        e.title = knowledge_text(data.find("title"));
        e.body = knowledge_text(data.find("body"));
        e.source = "knowledge";
      } else if (const json::Value* idea = data.find("concept")) {
        e.title = knowledge_text(idea);
        // The first of text, body, content that is there, text or not.
        const json::Value* body = data.find("text");
        if (!body) body = data.find("body");
        if (!body) body = data.find("content");
        e.body = knowledge_text(body);
        e.source = b.type;
      } else {
        continue;
      }
      // Also drops a title or concept that is present but not a string, as that was read as empty.
      if (e.title.empty()) continue;
      e.tags = knowledge_text_list(data.find("tags"));
      e.block_id = b.id;
      // Made from the block's id alone, so an entry keeps its id from one read to the next.
      e.id = "kb_" + b.id;
      e.step_id = step.id;
      e.step_title = step.title;
      out.push_back(std::move(e));
    }
  return out;
}

std::vector<TagCount> tag_counts(const std::vector<KnowledgeEntry>& entries) {
  // The map walks its tags in byte order, which is the order the ties below rely on.
  std::map<std::string, std::uint64_t> counted;
  for (const KnowledgeEntry& e : entries)
    for (const std::string& t : e.tags) ++counted[t];
  std::vector<TagCount> out;
  for (auto& [tag, n] : counted) out.push_back(TagCount{tag, n});
  // Must stay stable: equal counts keep the map's order, while a plain sort could shuffle them.
  std::stable_sort(out.begin(), out.end(), [](const TagCount& a, const TagCount& b) { return a.count > b.count; });
  return out;
}

KnowledgeAnswer knowledge_answer(const std::vector<project::Step>& steps, const std::optional<std::string>& q,
                                 const std::optional<std::string>& tag) {
  std::vector<KnowledgeEntry> all = knowledge_entries(steps);
  KnowledgeAnswer a;
  a.total = all.size();
  a.tags = tag_counts(all);
  // A `q` that is present wins over `tag` even when it is empty; the tag is then ignored and no
  // entry is erased.
  if (q) {
    const std::string needle = text::ascii_lower(*q);
    if (!needle.empty())
      std::erase_if(all, [&](const KnowledgeEntry& e) {
        return !holds(e.title, needle) && !holds(e.body, needle) &&
               std::none_of(e.tags.begin(), e.tags.end(), [&](const std::string& t) { return holds(t, needle); });
      });
  } else if (tag) {
    std::erase_if(all, [&](const KnowledgeEntry& e) {
      // The tag is compared whole and with its case, unlike `q`, which matches any part of a tag.
      return std::find(e.tags.begin(), e.tags.end(), *tag) == e.tags.end();
    });
  }
  a.entries = std::move(all);
  return a;
}

}  // namespace rez::kg_api
