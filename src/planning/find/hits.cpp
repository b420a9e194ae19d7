/*
 * Turns keyword-index results into find hits and merges the hit lists of several projects into one
 * ranking. search_hit converts a single result, taking its kind from kind_of_source and cutting
 * its text with clip_bytes. fuse_hits takes hits grouped by project, best first, and ranks them by
 * position and project weight, not by raw score. Apart from constant tables, nothing is kept
 * between calls.
 */
#include "planning/find/hits.hpp"

#include <algorithm>
#include <cmath>

namespace rez::find {

// path, line and status are left out while unset, whereas an empty projectTitle is still written.
const json::Record<FindHit>& FindHit::json_record() {
  static const auto r = json::record<FindHit>(
      "FindHit", json::field("projectId", &FindHit::project_id), json::field("projectTitle", &FindHit::project_title),
      json::field("kind", &FindHit::kind), json::field("id", &FindHit::id), json::field("title", &FindHit::title),
      json::field("snippet", &FindHit::snippet), json::field("path", &FindHit::path).skip_if_empty(),
      json::field("line", &FindHit::line).skip_if_empty(), json::field("status", &FindHit::status).skip_if_empty(),
      json::field("score", &FindHit::score), json::field("source", &FindHit::source),
      json::field("origin", &FindHit::origin).defaulted());
  return r;
}

std::vector<FindHit> fuse_hits(std::vector<ProjectHits> results, std::size_t limit) {
  // The first hit stands for its project's best, so the lists must arrive sorted. When no graph
  // project scores above 0, best stays 0 and the weight falls back to 1, which avoids a division
  // by zero.
  float best = 0;
  for (const auto& r : results)
    if (r.from_graph && !r.hits.empty()) best = std::max(best, r.hits.front().score);
  // hit points into results, so those vectors must not be resized until the output is built.
  struct Pooled {
    float score;
    std::size_t order, rank;
    FindHit* hit;
  };
  std::vector<Pooled> pool;
  for (auto& r : results) {
    // Graph projects with first scores 0.8 and 0.4 weigh 1 and 0.5. At weight 1 the first 27 graph
    // hits precede the first keyword hit, since 1 / 87 is still above 0.7 / 61 and 1 / 88 is not.
    float weight = 0.7f;
    if (r.from_graph) {
      if (r.hits.empty() || best <= 0) weight = 1.0f;
      else weight = std::clamp(r.hits.front().score / best, 0.25f, 1.0f);
    }
    for (std::size_t rank = 0; rank < r.hits.size(); ++rank)
      pool.push_back({weight / static_cast<float>(60 + rank + 1), r.order, rank, &r.hits[rank]});
  }
  std::stable_sort(pool.begin(), pool.end(), [](const Pooled& a, const Pooled& b) {
    if (!std::isnan(a.score) && !std::isnan(b.score) && a.score != b.score) return a.score > b.score;
    if (a.order != b.order) return a.order < b.order;
    return a.rank < b.rank;
  });
  std::vector<FindHit> out;
  std::vector<std::pair<std::string, std::string>> paths;
  std::vector<std::string> notes;
  for (auto& p : pool) {
    // Only kept hits count towards the limit, so a skipped repeat makes room for the next hit.
    if (out.size() >= limit) break;
    FindHit& h = *p.hit;
    // The key leaves the project out, so a path found in two projects is listed once. It includes
    // the kind, so the same path as file and as doc stays twice.
    if ((h.kind == "file" || h.kind == "doc") && h.path) {
      std::pair<std::string, std::string> key{h.kind, *h.path};
      if (std::find(paths.begin(), paths.end(), key) != paths.end()) continue;
      paths.push_back(std::move(key));
    } else if (h.source == "search" && h.kind == "note") {
      if (std::find(notes.begin(), notes.end(), h.id) != notes.end()) continue;
      notes.push_back(h.id);
    }
    h.score = p.score;
    out.push_back(std::move(h));
  }
  return out;
}

// The whole source must match; a records: collection outside the four listed becomes the general
// kind record.
std::string kind_of_source(std::string_view source) {
  static const std::pair<std::string_view, std::string_view> kKinds[] = {
      {"prd", "prd"},           {"steps", "step"},         {"files", "file"},           {"tasks", "task"},
      {"scope", "scope"},       {"memory", "note"},        {"briefing", "project"},     {"comments", "comment"},
      {"podcasts", "podcast"},  {"artifacts", "artifact"}, {"records:adr", "adr"},      {"records:tech", "tech"},
      {"records:design", "design"}, {"records:charter", "charter"}};
  for (const auto& [s, k] : kKinds)
    if (s == source) return std::string(k);
  return "record";
}

bool kind_has_path(std::string_view kind) {
  return kind == "doc" || kind == "dir" || kind == "file" || kind == "symbol" || kind == "system";
}

std::string clip_bytes(std::string_view text, std::size_t n) {
  if (n >= text.size()) return std::string(text);
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until the byte
  // after it starts one. The early return above keeps text[n] in range.
  for (std::size_t at = n; at >= 1; --at)
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) return std::string(text.substr(0, at));
  return {};
}

std::optional<FindHit> search_hit(const SearchContext& cx, const KeywordHit& hit) {
  FindHit out;
  out.kind = kind_of_source(hit.source);
  if (!cx.kinds.empty() && std::find(cx.kinds.begin(), cx.kinds.end(), out.kind) == cx.kinds.end())
    return std::nullopt;
  std::string_view text = hit.snippet;
  // The full text wins over the index's snippet unless it is absent or blank.
  if (cx.texts) {
    auto it = cx.texts->find({hit.source, hit.id});
    if (it != cx.texts->end() && it->second.find_first_not_of(" \t\r\n") != std::string::npos) text = it->second;
  }
  out.snippet = clip_bytes(text, 2000);
  json::Object origin;
  if (hit.ref && hit.ref->get_object()) origin = *hit.ref->get_object();
  // origin's id is the typed id from ref where there is one, else the hit's own. It is read before
  // kind and id are set on origin.
  json::Value link_id(hit.id);
  static const std::pair<std::string_view, std::string_view> kLinks[] = {
      {"task", "taskId"}, {"file", "fileId"}, {"step", "stepId"}, {"note", "noteId"}};
  for (const auto& [k, member] : kLinks)
    if (out.kind == k)
      if (const json::Value* v = origin.find(member)) link_id = *v;
  origin.set("kind", json::Value(out.kind));
  origin.set("id", std::move(link_id));
  if (kind_has_path(out.kind))
    if (const json::Value* p = origin.find("path"); p && p->is_string()) out.path = *p->get_string();
  out.project_id = cx.project_id;
  out.id = hit.id;
  out.title = hit.title;
  out.origin = json::Value(std::move(origin));
  out.source = "search";
  out.score = hit.score;
  return out;
}

json::Array error_entries(const std::vector<std::pair<std::string, std::string>>& failures) {
  json::Array out;
  for (const auto& [project, error] : failures)
    out.push_back(json::Value(json::Object{{"projectId", project}, {"error", error}}));
  return out;
}

}  // namespace rez::find
