// The feature linker.
#include "planning/features/linker.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <unordered_map>

#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "planning/features/readers.hpp"
#include "planning/features/store.hpp"
#include "planning/features/tree.hpp"
#include "project/collections/load.hpp"

namespace rez::linker {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 24> STOP_LINKER = {"the", "a",    "an",   "and",  "or",   "of",   "to",  "in",
                                                          "on",  "for",  "with", "add",  "fix",  "make", "update", "page",
                                                          "tab", "view", "new",  "show", "use",  "from", "into", "by"};

std::string slug_linker(std::string_view t) {
  std::string out;
  for (unsigned char c : t) {
    if (std::isalnum(c) && c < 128) out += static_cast<char>(std::tolower(c));
    else if (!out.empty() && out.back() != '-') out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

struct Proposal {
  std::string target, kind, reason;
  double score;
};

}  // namespace

std::set<std::string> word_set(std::string_view input) {
  std::set<std::string> out;
  const std::string lowered = text::to_lower(input);
  std::string cur;
  auto flush = [&] {
    if (cur.size() >= 2 && std::find(STOP_LINKER.begin(), STOP_LINKER.end(), cur) == STOP_LINKER.end()) {
      if (cur.back() == 's' && cur.size() - 1 >= 3) cur.pop_back();
      out.insert(cur);
    }
    cur.clear();
  };
  std::string_view rest = lowered;
  while (!rest.empty()) {
    const text::Decoded d = text::decode_step(rest);
    const std::size_t len = d.len == 0 ? 1 : d.len;
    if (d.valid && (text::is_alphabetic(d.cp) || text::is_numeric(d.cp))) cur.append(rest.substr(0, len));
    else flush();
    rest.remove_prefix(len);
  }
  flush();
  return out;
}

std::pair<double, std::size_t> jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a.empty() || b.empty()) return {0.0, 0};
  std::size_t inter = 0;
  for (const auto& w : a) inter += b.contains(w);
  const std::size_t uni = a.size() + b.size() - inter;
  return {static_cast<double>(inter) / static_cast<double>(uni), inter};
}

Result<json::Value> link_features(const fs::path& root, std::string_view project_id,
                                  const std::vector<json::Value>* given) {
  std::vector<json::Value> read;
  auto held = features::given_or_loaded(root, project_id, given, read);
  if (!held) return fail(std::move(held.error().message));
  const std::vector<json::Value>* records = *held;
  auto tasks = collections::load_tasks_cached(root, project_id);
  if (!tasks) return fail(std::move(tasks.error()));
  auto prd = collections::load_prd(root, project_id);
  if (!prd) return fail(std::move(prd.error()));
  std::vector<const json::Value*> live;
  std::unordered_map<std::string, const json::Value*> by_id;
  for (const json::Value& r : *records) {
    by_id.emplace(std::string(features::record_id(r)), &r);
    if (features::node_status(r) != "retired") live.push_back(&r);
  }
  std::map<std::string, std::vector<Proposal>> proposals;
  std::vector<std::string> order;
  auto propose = [&](const std::string& fid, std::string kind, std::string target, std::string reason, double score) {
    if (!proposals.contains(fid)) order.push_back(fid);
    auto& list = proposals[fid];
    for (Proposal& p : list)
      if (p.kind == kind && p.target == target) {
        if (score > p.score) p = Proposal{target, kind, reason, score};
        return;
      }
    list.push_back(Proposal{std::move(target), std::move(kind), std::move(reason), score});
  };
  std::unordered_map<std::string, std::vector<std::string>> features_of_task;
  for (const auto& tp : **tasks) {
    const v2_tasks::Task& t = tp->task;
    const auto task_words = word_set(t.title);
    const std::set<std::string> labels(t.labels.begin(), t.labels.end());
    struct Candidate {
      std::string id, reason;
      double score;
    };
    std::vector<Candidate> candidates;
    for (const json::Value* f : live) {
      if (features::node_kind(*f) == "application") continue;
      std::string reason;
      double score = 0;
      if (t.prd) {
        const auto ids = features::node_prd(*f);
        if (std::find(ids.begin(), ids.end(), *t.prd) != ids.end()) reason = "prd", score = 0.85;
      }
      const json::Value* title = f->find("title");
      const std::string title_text = title && title->is_string() ? title->as_string() : "";
      std::vector<std::string> names;
      if (!text::trim(title_text).empty()) names.push_back(slug_linker(title_text));
      const json::Value* route = features::field(*f, "route");
      const std::string route_text = route && route->is_string() ? route->as_string() : "";
      {
        std::string_view r = route_text;
        while (!r.empty() && r.back() == '/') r.remove_suffix(1);
        const std::string_view last = r.substr(r.rfind('/') == std::string_view::npos ? 0 : r.rfind('/') + 1);
        if (!last.empty() && last.front() != ':' && last != "*") names.push_back(slug_linker(last));
      }
      for (const auto& n : names)
        if (!n.empty() && labels.contains(n)) {
          if (reason.empty() || score < 0.7) reason = "label", score = 0.7;
          break;
        }
      auto feature_words = word_set(title_text);
      for (auto& w : word_set(route_text)) feature_words.insert(w);
      const auto [j, inter] = jaccard(task_words, feature_words);
      if (j >= 0.5) {
        const double candidate = 0.4 + 0.3 * j;
        if (reason.empty() || candidate > score) reason = "wording", score = candidate;
      }
      if (!reason.empty() && score >= 0.55) candidates.push_back({std::string(features::record_id(*f)), reason, score});
    }
    // Higher score first, then the deeper (more specific) feature, then the id.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
      if (a.score != b.score) return a.score > b.score;
      const std::uint32_t da = features::depth(by_id, a.id), db = features::depth(by_id, b.id);
      if (da != db) return da > db;
      return a.id < b.id;
    });
    for (std::size_t i = 0; i < candidates.size() && i < 3; ++i) {
      propose(candidates[i].id, "tasks", t.id, candidates[i].reason, candidates[i].score);
      features_of_task[t.id].push_back(candidates[i].id);
    }
    if (t.prd)
      for (const auto& fid : features_of_task[t.id]) propose(fid, "prd", *t.prd, "task", 0.8);
  }
  for (const auto& s : prd->doc.sections) {
    const auto words = word_set(s.title);
    for (const json::Value* f : live) {
      if (features::node_kind(*f) == "application") continue;
      const json::Value* title = f->find("title");
      if (jaccard(words, word_set(title && title->is_string() ? title->as_string() : "")).first >= 0.6)
        propose(std::string(features::record_id(*f)), "prd", s.id, "wording", 0.6);
    }
  }
  std::uint64_t added_tasks = 0, added_prd = 0;
  json::Array nodes, skipped;
  const std::string at = time::now_rfc3339();
  for (const std::string& fid : order) {
    auto rec = std::find_if(records->begin(), records->end(), [&](const json::Value& r) { return features::record_id(r) == fid; });
    if (rec == records->end()) continue;
    const json::Value* via_stored = features::field(*rec, "via");
    json::Value via = via_stored && via_stored->is_object() ? *via_stored : json::Value(json::Object{});
    std::map<std::string, std::vector<std::string>> lists{{"tasks", features::string_list(features::field(*rec, "tasks"))},
                                                          {"prd", features::string_list(features::field(*rec, "prd"))}};
    std::uint64_t t_added = 0, p_added = 0;
    for (const Proposal& p : proposals[fid]) {
      auto& list = lists[p.kind];
      const std::string key = (p.kind == "tasks" ? "task:" : "prd:") + p.target;
      if (std::find(list.begin(), list.end(), p.target) != list.end() || via.as_object().contains(key)) continue;
      list.push_back(p.target);
      via.as_object().set(key, json::Value(json::Object{{"by", p.reason},
                                                        {"confidence", std::isfinite(p.score) ? json::Value(p.score) : json::Value()},
                                                        {"at", at},
                                                        {"auto", true}}));
      (p.kind == "tasks" ? t_added : p_added) += 1;
    }
    if (t_added + p_added == 0) continue;
    json::Object fields;
    for (const auto& [k, list] : lists) {
      json::Array a;
      for (const auto& s : list) a.emplace_back(s);
      fields.push_back(k, json::Value(std::move(a)));
    }
    fields.push_back("via", std::move(via));
    auto w = features::patch_feature(root, project_id, *rec, json::Object{{"fields", json::Value(std::move(fields))}});
    if (!w) {
      skipped.emplace_back(fid);
      continue;
    }
    nodes.emplace_back(fid);
    added_tasks += t_added, added_prd += p_added;
  }
  json::Object report{{"tasks", added_tasks}, {"prd", added_prd}, {"commits", std::uint64_t(0)}, {"nodes", json::Value(std::move(nodes))}};
  if (!skipped.empty()) report.push_back("skipped", json::Value(std::move(skipped)));
  return json::Value(std::move(report));
}

}  // namespace rez::linker
