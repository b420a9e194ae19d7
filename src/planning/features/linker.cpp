// The feature linker.
#include "planning/features/linker.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <unordered_map>

#include "base/text/text.hpp"
#include "project/collections/feature_spec.hpp"
#include "base/time/time.hpp"
#include "planning/features/readers.hpp"
#include "planning/features/store.hpp"
#include "planning/features/tree.hpp"
#include "project/collections/load.hpp"

namespace rez::linker {

namespace fs = std::filesystem;

namespace {

// Finds links from features to tasks, PRD sections and commits, and writes the new ones onto the
// feature records. link_features settles which features own which paths and which commits belong
// to which task, then scores every task against the live features. The tasks chosen there lead to
// further PRD and commit links, so that loop has to run before the later ones. Proposals are
// gathered by feature and written at the end with one patch each. Each link added leaves an entry
// in "via" with its reason and score, and a target that has such an entry is not added again.
constexpr std::array<std::string_view, 24> STOP_LINKER = {"the", "a",    "an",   "and",  "or",   "of",   "to",  "in",
                                                          "on",  "for",  "with", "add",  "fix",  "make", "update", "page",
                                                          "tab", "view", "new",  "show", "use",  "from", "into", "by"};

// Runs of other characters, bytes outside ASCII included, become one hyphen, with none at either
// end: "Sign-in & Up!" gives "sign-in-up". A text without ASCII letters or digits gives an empty
// string, which callers must skip.
std::string slug_linker(std::string_view t) {
  std::string out;
  for (unsigned char c : t) {
    if (std::isalnum(c) && c < 128) out += static_cast<char>(std::tolower(c));
    else if (!out.empty() && out.back() != '-') out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// The kind is the name of the record's list that the target goes into: "tasks", "prd" or
// "commits". The reason ends up as "by" in the "via" entry.
struct Proposal {
  std::string target, kind, reason;
  double score;
};

// Whether A lies below B: A's parents followed up (at most 33), never
// through a page or a feature that is not live; a page lies below nothing.
bool is_below_linker(const std::unordered_map<std::string, const json::Value*>& live, const std::string& a,
                     const std::string& b) {
  auto it = live.find(a);
  if (it == live.end() || features::node_kind(*it->second) == "page") return false;
  std::optional<std::string> cur = features::node_parent(*it->second);
  for (int step = 0; step < 33 && cur; ++step) {
    // Compared before the parent is looked up, so B itself may be a page; a page just stops the
    // walk from going past it.
    if (*cur == b) return true;
    auto p = live.find(*cur);
    if (p == live.end() || features::node_kind(*p->second) == "page") return false;
    cur = features::node_parent(*p->second);
  }
  return false;
}

// Folds ASCII letters only, so an accented capital does not match its small form.
bool ascii_iequal_linker(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

}  // namespace

// Expects hashes in lower case, as the reference is lowered and the hash is not. If several
// commits share the prefix, the first in the list wins. The pointer is into the list and lasts as
// long as the list is unchanged.
const git::CommitInfo* find_commit_by_prefix(const std::vector<git::CommitInfo>& commits, std::string_view ref) {
  const std::string wanted = text::ascii_lower(text::trim(ref));
  if (wanted.size() <= 6) return nullptr;
  for (const auto& c : commits)
    if (c.hash.starts_with(wanted)) return &c;
  return nullptr;
}

std::vector<std::string> trailer_values(const git::CommitInfo& commit, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : commit.trailers) {
    if (k != key) continue;
    std::string_view rest = v;
    for (;;) {
      // Without a further comma, npos makes substr take the whole rest, and the loop ends after
      // that last piece has been kept.
      const std::size_t comma = rest.find(',');
      const std::string_view piece = text::trim(rest.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::set<std::string> word_set(std::string_view input) {
  std::set<std::string> out;
  const std::string lowered = text::to_lower(input);
  std::string cur;
  auto flush = [&] {
    // Lengths are in bytes, so a single letter of two bytes passes as a word.
    if (cur.size() >= 2 && std::find(STOP_LINKER.begin(), STOP_LINKER.end(), cur) == STOP_LINKER.end()) {
      // A rough cut of the plural that turns "glass" into "glas". That does no harm, since both
      // sides of a comparison go through here.
      if (cur.back() == 's' && cur.size() - 1 >= 3) cur.pop_back();
      out.insert(cur);
    }
    cur.clear();
  };
  std::string_view rest = lowered;
  while (!rest.empty()) {
    const text::Decoded d = text::decode_step(rest);
    // Steps at least one byte, so the loop ends even where the decoder reports no length.
    const std::size_t len = d.len == 0 ? 1 : d.len;
    if (d.valid && (text::is_alphabetic(d.cp) || text::is_numeric(d.cp))) cur.append(rest.substr(0, len));
    else flush();
    rest.remove_prefix(len);
  }
  // The last word has no separator after it to flush it.
  flush();
  return out;
}

std::pair<double, std::size_t> jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
  // Also keeps the division below from having an empty union.
  if (a.empty() || b.empty()) return {0.0, 0};
  std::size_t inter = 0;
  for (const auto& w : a) inter += b.contains(w);
  const std::size_t uni = a.size() + b.size() - inter;
  return {static_cast<double>(inter) / static_cast<double>(uni), inter};
}

// Records and commits are loaded when the caller does not give them. Records, tasks or PRD that
// cannot be read end the run before anything is written. The result is a report with the number of
// links added and the features changed.
Result<json::Value> link_features(const fs::path& root, std::string_view project_id,
                                  const std::vector<json::Value>* given,
                                  const std::vector<git::CommitInfo>* given_commits) {
  // Holds the records if they are loaded here. The pointers in the maps below may lead into it, so
  // it has to live until the end.
  std::vector<json::Value> read;
  auto held = features::given_or_loaded(root, project_id, given, read);
  if (!held) return fail(std::move(held.error().message));
  const std::vector<json::Value>* records = *held;
  auto tasks = collections::load_tasks_cached(root, project_id);
  if (!tasks) return fail(std::move(tasks.error()));
  auto prd = collections::load_prd(root, project_id);
  if (!prd) return fail(std::move(prd.error()));
  std::vector<git::CommitInfo> read_commits;
  if (!given_commits) {
    // Without a repository the list stays empty, and features can still be matched by PRD section,
    // label and wording.
    if (auto repo = features::repo_root(root, project_id)) read_commits = git::recent_commits_or_empty(*repo);
    given_commits = &read_commits;
  }
  const std::vector<git::CommitInfo>& commits = *given_commits;
  std::vector<const json::Value*> live;
  // Two maps, because depth counts retired parents as well, while ownership follows live features
  // only.
  std::unordered_map<std::string, const json::Value*> by_id, live_by_id;
  for (const json::Value& r : *records) {
    by_id.emplace(std::string(features::record_id(r)), &r);
    if (features::node_status(r) != "retired") {
      live.push_back(&r);
      live_by_id.emplace(std::string(features::record_id(r)), &r);
    }
  }
  // Owners by path: the live features whose parts name the path, narrowed
  // to the most specific (a feature below another owner takes its place).
  std::unordered_map<std::string, std::vector<std::string>> owners;
  for (const json::Value* f : live) {
    const std::string fid(features::record_id(*f));
    std::set<std::string> seen;
    for (std::string_view group : features::PART_GROUPS)
      for (const json::Object& e : features::node_parts_of(*f, group))
        if (const json::Value* ref = e.find("ref"); ref && ref->is_string()) {
          const std::string path = features::split_hash(ref->as_string()).first;
          // A feature that names several symbols of one file owns that path once.
          if (seen.insert(path).second) owners[path].push_back(fid);
        }
  }
  for (auto& [path, list] : owners) {
    // The copy is needed because erase_if moves entries about while the test still has to see all
    // of them. With owners F and G where G lies below F, F is dropped and G stays.
    const std::vector<std::string> all = list;
    std::erase_if(list, [&](const std::string& f) {
      return std::any_of(all.begin(), all.end(),
                         [&](const std::string& g) { return g != f && is_below_linker(live_by_id, g, f); });
    });
  }
  auto owns = [&](const std::string& path, const std::string& fid) {
    auto it = owners.find(path);
    return it != owners.end() && std::find(it->second.begin(), it->second.end(), fid) != it->second.end();
  };
  // The commits of each task: by its evidence, then by "Task:" trailers.
  std::unordered_map<std::string, std::vector<const git::CommitInfo*>> commits_of_task;
  // A commit named by both evidence and a trailer is listed twice here. The set of files built
  // from it removes the repeat.
  for (const auto& tp : **tasks)
    for (const auto& e : tp->task.evidence)
      if (e.kind == "commit")
        if (const auto* c = find_commit_by_prefix(commits, e.ref)) commits_of_task[tp->task.id].push_back(c);
  for (const auto& c : commits)
    for (const auto& value : trailer_values(c, "task"))
      for (const auto& tp : **tasks)
        if (tp->task.id == value) {
          commits_of_task[tp->task.id].push_back(&c);
          break;
        }
  std::map<std::string, std::vector<Proposal>> proposals;
  // Keeps the features in the order they were first proposed, which is the order of the patches
  // and of "nodes" in the report.
  std::vector<std::string> order;
  auto propose = [&](const std::string& fid, std::string kind, std::string target, std::string reason, double score) {
    // Must come before the line below, as the lookup there creates the entry.
    if (!proposals.contains(fid)) order.push_back(fid);
    auto& list = proposals[fid];
    for (Proposal& p : list)
      if (p.kind == kind && p.target == target) {
        // One proposal for each kind and target, with the best score. On a tie the earlier reason
        // stays.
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
    std::set<std::string> task_files;
    if (auto it = commits_of_task.find(t.id); it != commits_of_task.end())
      for (const auto* c : it->second) task_files.insert(c->files.begin(), c->files.end());
    for (const json::Value* f : live) {
      if (features::node_kind(*f) == "application") continue;
      const std::string fid(features::record_id(*f));
      std::string reason;
      double score = 0;
      if (!task_files.empty()) {
        const auto n = std::count_if(task_files.begin(), task_files.end(), [&](const std::string& p) { return owns(p, fid); });
        const double ratio = static_cast<double>(n) / static_cast<double>(task_files.size());
        // The share is of the task's files that this feature owns. Two of four give 0.5 + 0.45 *
        // 0.5 = 0.725, and all of them give 0.95. Below 0.3 the files say nothing.
        if (n >= 1 && ratio >= 0.3) reason = "files", score = 0.5 + 0.45 * ratio;
      }
      if (t.prd) {
        const auto ids = features::node_prd(*f);
        // A shared PRD section outweighs a partial match by files, 0.85 against 0.725 for half of
        // them, but not a full one at 0.95.
        if (std::find(ids.begin(), ids.end(), *t.prd) != ids.end() && (reason.empty() || score < 0.85))
          reason = "prd", score = 0.85;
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
        // The last segment of the route serves as a second name: "/billing/invoices/" gives
        // "invoices". A parameter such as ":id" or a "*" names nothing.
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
        // An overlap of 0.5 to 1 becomes a score of 0.55 to 0.7, so wording does not displace a
        // shared PRD section.
        const double candidate = 0.4 + 0.3 * j;
        if (reason.empty() || candidate > score) reason = "wording", score = candidate;
      }
      if (!reason.empty() && score >= 0.55) candidates.push_back({std::string(features::record_id(*f)), reason, score});
    }
    // Higher score first, then the deeper (more specific) feature, then the id.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
      if (a.score != b.score) return a.score > b.score;
      // Depths are worked out for equal scores alone, as each means a walk up the tree.
      const std::uint32_t da = features::depth(by_id, a.id), db = features::depth(by_id, b.id);
      if (da != db) return da > db;
      return a.id < b.id;
    });
    // At most three features for one task.
    for (std::size_t i = 0; i < candidates.size() && i < 3; ++i) {
      propose(candidates[i].id, "tasks", t.id, candidates[i].reason, candidates[i].score);
      // Noted even if the record already has the task, so that PRD sections and commits still
      // follow from older links.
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
      // Titles alone are compared here, with a stricter bound than for tasks. The score of 0.6
      // does not replace the 0.8 a section got through a task.
      if (jaccard(words, word_set(title && title->is_string() ? title->as_string() : "")).first >= 0.6)
        propose(std::string(features::record_id(*f)), "prd", s.id, "wording", 0.6);
    }
  }
  // Commits by the evidence of the tasks a feature was linked to.
  for (const auto& tp : **tasks) {
    const v2_tasks::Task& t = tp->task;
    auto linked = features_of_task.find(t.id);
    if (linked == features_of_task.end()) continue;
    for (const auto& e : t.evidence)
      if (e.kind == "commit")
        if (const auto* c = find_commit_by_prefix(commits, e.ref))
          for (const auto& fid : linked->second) propose(fid, "commits", c->hash, "evidence", 0.9);
  }
  // Commits by their trailers and by the feature files they change (at
  // most 20 a feature, the newest, as the list comes newest first).
  std::unordered_map<std::string, int> by_files;
  for (const auto& c : commits) {
    for (const auto& value : trailer_values(c, "feature"))
      for (const json::Value* f : live) {
        const json::Value* title = f->find("title");
        // The value may be an id, matched exactly, or a title in any ASCII case. The first live
        // feature that fits takes it.
        if (features::record_id(*f) == value ||
            (title && title->is_string() && ascii_iequal_linker(title->as_string(), value))) {
          propose(std::string(features::record_id(*f)), "commits", c.hash, "trailer", 1.0);
          break;
        }
      }
    for (const auto& value : trailer_values(c, "task"))
      if (auto linked = features_of_task.find(value); linked != features_of_task.end())
        for (const auto& fid : linked->second) propose(fid, "commits", c.hash, "trailer", 0.9);
    if (c.files.empty()) continue;
    std::map<std::string, std::size_t> count;
    for (const auto& path : c.files)
      if (auto it = owners.find(path); it != owners.end())
        for (const auto& fid : it->second) ++count[fid];
    for (const auto& [fid, n] : count) {
      // The share is of the commit's files, so a broad commit counts little: one file of five
      // gives 0.2, just enough, and a score of 0.4 + 0.5 * 0.2 = 0.5.
      const double ratio = static_cast<double>(n) / static_cast<double>(c.files.size());
      if (ratio >= 0.2 && by_files[fid] < 20) {
        // Counts each commit that passes, also one already proposed by a trailer or stored on the
        // record, so these use up the 20 as well.
        ++by_files[fid];
        propose(fid, "commits", c.hash, "files", 0.4 + 0.5 * ratio);
      }
    }
  }
  std::uint64_t added_tasks = 0, added_prd = 0, added_commits = 0;
  json::Array nodes, skipped;
  const std::string at = time::now_rfc3339();
  for (const std::string& fid : order) {
    auto rec = std::find_if(records->begin(), records->end(), [&](const json::Value& r) { return features::record_id(r) == fid; });
    if (rec == records->end()) continue;
    const json::Value* via_stored = features::field(*rec, "via");
    // Works on a copy and keeps the stored entries. A "via" that is no object is replaced by an
    // empty one.
    json::Value via = via_stored && via_stored->is_object() ? *via_stored : json::Value(json::Object{});
    std::map<std::string, std::vector<std::string>> lists{{"tasks", features::string_list(features::field(*rec, "tasks"))},
                                                          {"prd", features::string_list(features::field(*rec, "prd"))}};
    std::vector<std::string> commit_list = features::string_list(features::field(*rec, "commits"));
    std::uint64_t t_added = 0, p_added = 0, c_added = 0;
    for (const Proposal& p : proposals[fid]) {
      const bool is_commit = p.kind == "commits";
      auto& list = is_commit ? commit_list : lists[p.kind];
      const std::string key = (p.kind == "tasks" ? "task:" : is_commit ? "commit:" : "prd:") + p.target;
      // A target counts as known if it is in the list or has a "via" entry. A link that was taken
      // out of the list therefore stays out as long as its entry remains.
      if (std::find(list.begin(), list.end(), p.target) != list.end() || via.as_object().contains(key)) continue;
      list.push_back(p.target);
      const double score = std::round(p.score * 100.0) / 100.0;
      via.as_object().set(key, json::Value(json::Object{{"by", p.reason},
                                                        {"confidence", std::isfinite(score) ? json::Value(score) : json::Value()},
                                                        {"at", at},
                                                        {"auto", true}}));
      (p.kind == "tasks" ? t_added : is_commit ? c_added : p_added) += 1;
    }
    // A feature with nothing new is left unwritten.
    if (t_added + p_added + c_added == 0) continue;
    json::Object fields;
    for (const auto& [k, list] : lists) {
      json::Array a;
      for (const auto& s : list) a.emplace_back(s);
      // Both lists are sent whole, stored entries first, even if just one of them grew.
      fields.push_back(k, json::Value(std::move(a)));
    }
    if (c_added) {
      json::Array a;
      for (const auto& s : commit_list) a.emplace_back(s);
      fields.push_back("commits", json::Value(std::move(a)));
    }
    fields.push_back("via", std::move(via));
    auto w = features::patch_feature(root, project_id, *rec, json::Object{{"fields", json::Value(std::move(fields))}});
    // A patch that is refused does not end the run. The feature goes to "skipped", and its links
    // are left out of the totals.
    if (!w) {
      skipped.emplace_back(fid);
      continue;
    }
    nodes.emplace_back(fid);
    added_tasks += t_added, added_prd += p_added, added_commits += c_added;
  }
  json::Object report{{"tasks", added_tasks}, {"prd", added_prd}, {"commits", added_commits}, {"nodes", json::Value(std::move(nodes))}};
  // The key is there only when a patch was refused.
  if (!skipped.empty()) report.push_back("skipped", json::Value(std::move(skipped)));
  return json::Value(std::move(report));
}

}  // namespace rez::linker
