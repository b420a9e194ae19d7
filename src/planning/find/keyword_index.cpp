/*
 * Builds, caches and queries a keyword index per project. project_index compares the changelog
 * count with a cached entry and on a miss runs collect_entries, then build_index, and stores the
 * result; query_index ranks the entries of such an index. The cache is one map for the whole
 * process, used under its mutex, and indexes are handed out as shared pointers to const, so a
 * caller's index outlives its replacement. snippet works on plain text, apart from the index.
 */
#include "planning/find/keyword_index.hpp"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "base/text/text.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/list.hpp"
#include "project/project_store/artifacts.hpp"
#include "project/project_store/project.hpp"
#include "project/tasks/task_list.hpp"

namespace rez::find {

// A failed read of the project, its tasks or a collection fails the whole call, so no partial
// index is built from it. Tasks and records without a string id are skipped.
Result<std::vector<IndexEntry>> collect_entries(const std::filesystem::path& root, std::string_view id) {
  auto p = project::get(root, id);
  if (!p) return std::unexpected(Error(p.error().message));
  std::vector<IndexEntry> out;
  for (const auto& s : p->steps)
    out.push_back({"steps", s.id, s.title, "", json::Value(json::Object{{"stepId", s.id}})});
  auto doc = tasks::task_document(root, id);
  if (!doc) return std::unexpected(Error(doc.error().message));
  if (const json::Value* list = doc->find("tasks"); list && list->get_array())
    for (const auto& t : *list->get_array()) {
      const json::Value* tid = t.find("id");
      const json::Value* text = t.find("text");
      if (!tid || !tid->is_string()) continue;
      std::string body;
      if (const json::Value* d = t.find("detail"); d && d->is_string()) body = *d->get_string();
      json::Object ref{{"taskId", *tid->get_string()}};
      if (const json::Value* st = t.find("status"); st && st->is_string()) ref.push_back("status", *st);
      out.push_back({"tasks", *tid->get_string(), text && text->is_string() ? *text->get_string() : "",
                     std::move(body), json::Value(std::move(ref))});
    }
  // The records of the declared collections, their text fields as the body.
  for (const auto& spec : collections::served_specs(root, *p).specs) {
    auto loaded = collections::list(root, id, spec.id);
    if (!loaded) return std::unexpected(Error(loaded.error().text));
    for (const auto& r : *loaded) {
      const json::Value* rid = r.find("id");
      if (!rid || !rid->is_string()) continue;
      const json::Value* title = r.find("title");
      // Only non-empty string fields become searchable, joined by line breaks: kind "note" and
      // body "We chose Postgres" give two lines. Numbers, lists and nested objects are passed
      // over.
      std::string body;
      if (const json::Value* f = r.find("fields"); f && f->get_object())
        for (const auto& [k, v] : *f->get_object())
          if (v.is_string() && !v.get_string()->empty()) body += (body.empty() ? "" : "\n") + *v.get_string();
      out.push_back({"records:" + spec.id, *rid->get_string(),
                     title && title->is_string() ? *title->get_string() : "", std::move(body),
                     json::Value(json::Object{{"collection", spec.id}})});
    }
  }
  // The path serves as id and title, so its words can be searched even when the text cannot be
  // read; that failure just leaves the body empty.
  for (const auto& a : p->artifacts) {
    auto text = project::read_artifact(root, id, a.path);
    out.push_back({"artifacts", a.path, a.path, text ? *text : std::string(),
                   json::Value(json::Object{{"path", a.path}})});
  }
  return out;
}

ProjectSearchIndex build_index(std::vector<IndexEntry> entries, std::uint64_t stamp) {
  ProjectSearchIndex ix;
  std::vector<std::pair<std::string, std::string>> docs;
  docs.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::string text = e.body.empty() ? e.title : e.title + "\n" + e.body;
    // The document name is the entry's position, which query_index turns back into an index.
    // entries must therefore keep its order once the index is built.
    docs.emplace_back(std::to_string(i), text);
    // If two entries share source and id, the later text replaces the earlier one here, while both
    // remain in entries and in the ranking.
    ix.texts[{e.source, e.id}] = std::move(text);
  }
  ix.bm25 = lexical::Bm25Index::build(docs);
  ix.entries = std::move(entries);
  ix.stamp = stamp;
  return ix;
}

namespace {

struct CacheEntry {
  std::uint64_t stamp;
  std::shared_ptr<const ProjectSearchIndex> index;
  std::chrono::steady_clock::time_point stored;
};

// Guards the map returned by cache_keyword; hold it for as long as a reference or iterator into
// that map is in use.
std::mutex& cache_mutex_keyword() {
  static std::mutex m;
  return m;
}
std::unordered_map<std::string, CacheEntry>& cache_keyword() {
  static std::unordered_map<std::string, CacheEntry> c;
  return c;
}

}  // namespace

Result<std::shared_ptr<const ProjectSearchIndex>> project_index(const std::filesystem::path& root,
                                                                std::string_view id) {
  // Read before the entries are collected. A change that lands during collection then leaves the
  // index with the older count, and the next call rebuilds it.
  auto stamp = changelog::count(root, id);
  if (!stamp) return std::unexpected(Error(stamp.error().message));
  const auto now = std::chrono::steady_clock::now();
  const std::string key = root.string() + '\n' + std::string(id);
  {
    // The lock ends with this block, so building does not hold up other projects. Two callers that
    // miss together both build, and the later store wins.
    std::lock_guard lock(cache_mutex_keyword());
    auto it = cache_keyword().find(key);
    // A cache hit does not renew stored, so an unchanged project is still rebuilt once its entry
    // is more than 60 s old.
    if (it != cache_keyword().end() && it->second.stamp == *stamp && now - it->second.stored <= std::chrono::seconds(60))
      return it->second.index;
  }
  auto entries = collect_entries(root, id);
  if (!entries) return std::unexpected(entries.error());
  auto index = std::make_shared<const ProjectSearchIndex>(build_index(std::move(*entries), *stamp));
  std::lock_guard lock(cache_mutex_keyword());
  auto& c = cache_keyword();
  // Expired entries of other projects are dropped here too, so the map does not keep projects that
  // are no longer searched once another miss comes.
  std::erase_if(c, [&](const auto& kv) { return now - kv.second.stored > std::chrono::seconds(60); });
  c[key] = CacheEntry{*stamp, index, now};
  return index;
}

std::vector<KeywordHit> query_index(const ProjectSearchIndex& index, std::string_view q, std::size_t limit) {
  std::vector<KeywordHit> out;
  for (const auto& [doc, score] : index.bm25.search(q, limit)) {
    const auto& e = index.entries[std::stoul(doc)];
    // An entry without a body, such as a step, shows its title as the snippet.
    out.push_back({e.source, e.id, e.title, clip_bytes(e.body.empty() ? e.title : e.body, 2000), score, e.ref});
  }
  return out;
}

std::string snippet(std::string_view text, std::string_view q, std::size_t width) {
  if (text.empty()) return {};
  const std::string lower = text::to_lower(text);
  std::size_t at = std::string::npos;
  for (const auto& term : lexical::tokenize(q)) {
    // Keeps the earliest match of all terms, whatever their order in the query. It is a substring
    // match, so art is also found inside cart.
    const std::size_t f = lower.find(term);
    if (f != std::string::npos && (at == std::string::npos || f < at)) at = f;
  }
  // Start a few words before the first term, on a character boundary.
  std::size_t start = 0;
  // Lowercasing can change the byte length, and a position in lower would then not fit text. In
  // that case, or with no match, the excerpt starts at the beginning.
  if (at != std::string::npos && lower.size() == text.size()) {
    const std::size_t before = text::char_count(text.substr(0, at));
    // A quarter of the width goes before the term: with width 80, a term at character 50 starts
    // the excerpt at 30, and one at 15 starts it at 0.
    const std::size_t lead = before > width / 4 ? before - width / 4 : 0;
    start = text::char_offset(text, lead);
  }
  return std::string(text::truncate_chars(text.substr(start), width));
}

}  // namespace rez::find
