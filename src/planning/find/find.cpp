/*
 * Runs one text search over a set of projects and merges the results into a ranked answer.
 * run_find checks the request, resolves the scope to project ids, lets find_across run a keyword
 * search on each, then adds titles and shortens snippets. The searches run on pool threads that
 * claim projects from a shared, mutex-guarded state, while the caller waits until all have settled
 * or the deadline passes. Searches may outlive the call, so what they use is copied or jointly
 * owned. Each search uses the keyword source set for the process, or this module's own index if
 * there is none.
 */
#include "planning/find/find.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "planning/find/keyword_index.hpp"
#include "planning/find/shared.hpp"
#include "project/project_tree/tree.hpp"
#include "project/projects/projects.hpp"
#include "service/runtime/blocking.hpp"
#include "control/errors/errors.hpp"

namespace rez::find {

std::string_view scope_name(FindScope s) {
  switch (s) {
    case FindScope::Self: return "self";
    case FindScope::Tree: return "tree";
    case FindScope::All: break;
  }
  return "all";
}

const json::Record<FindBody>& FindBody::json_record() {
  static const auto r = json::record<FindBody>(
      "FindBody", json::field("q", &FindBody::q).defaulted(), json::field("scope", &FindBody::scope).defaulted(),
      json::field("kinds", &FindBody::kinds).defaulted(), json::field("limit", &FindBody::limit).defaulted());
  return r;
}

const json::Record<FindAnswer>& FindAnswer::json_record() {
  static const auto r = json::record<FindAnswer>(
      "FindAnswer", json::field("q", &FindAnswer::q), json::field("scope", &FindAnswer::scope),
      json::field("hits", &FindAnswer::hits), json::field("projects", &FindAnswer::projects),
      json::field("unindexed", &FindAnswer::unindexed), json::field("timedOut", &FindAnswer::timed_out),
      json::field("errors", &FindAnswer::errors), json::field("ms", &FindAnswer::ms));
  return r;
}

// Compares against scope_name, so the accepted words and the printed ones cannot drift apart.
std::optional<FindScope> parse_scope(std::string_view text) {
  for (FindScope s : {FindScope::Self, FindScope::Tree, FindScope::All})
    if (text == scope_name(s)) return s;
  return std::nullopt;
}

// Only an empty q and a bad scope are refused. A q that is not a string counts as empty, kinds
// that are not strings are dropped, and an unusable limit leaves the default.
Result<FindRequest> parse_request(const FindBody& body) {
  FindRequest r;
  if (body.q && body.q->is_string()) r.q = std::string(text::trim(*body.q->get_string()));
  if (r.q.empty()) return std::unexpected(Error("q is empty — type something to find"));
  if (body.scope) {
    const std::string* s = body.scope->get_string();
    // A scope that is not a string is written as JSON, so the failure can quote what was sent: 5
    // gives "scope '5' must be one of: self, tree, all".
    const std::string given = s ? *s : json::write(*body.scope);
    auto scope = parse_scope(given);
    if (!scope) return std::unexpected(Error("scope '" + given + "' must be one of: self, tree, all"));
    r.scope = *scope;
  }
  if (body.kinds && body.kinds->get_array())
    for (const auto& k : *body.kinds->get_array())
      if (k.is_string()) r.kinds.push_back(*k.get_string());
  if (body.limit) {
    const json::Value& l = *body.limit;
    std::optional<std::uint64_t> n;
    if (l.kind() == json::Kind::Uint) n = l.as_uint();
    else if (l.kind() == json::Kind::Int && l.as_int() >= 0) n = static_cast<std::uint64_t>(l.as_int());
    // Clamped while still 64 bits wide: 0 becomes 1 and 500 becomes 100, while -3 or "10" never
    // gets here and the limit stays 20.
    if (n) r.limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, 1, 100));
  }
  return r;
}

Result<ScopeProjects> scope_projects(const std::filesystem::path& root, std::string_view id, FindScope scope) {
  auto metas = projects::list_meta(root);
  if (!metas) return std::unexpected(metas.error());
  // An unknown id is an error here, so callers can tell it from a scope that merely has no hits.
  if (std::none_of(metas->begin(), metas->end(), [&](const project::Meta& m) { return m.id == id; }))
    return std::unexpected(Error("no such project: " + std::string(id)));
  ScopeProjects out;
  const auto tree_scope = scope == FindScope::Self   ? project_tree::TreeScope::Own
                          : scope == FindScope::Tree ? project_tree::TreeScope::Subtree
                                                     : project_tree::TreeScope::All;
  out.ids = project_tree::collect(*metas, id, tree_scope);
  // Titles are kept for every listed project, not only those in scope.
  for (const auto& m : *metas) out.titles[m.id] = m.title;
  return out;
}

namespace {

struct KeywordSlot {
  std::mutex mu;
  KeywordSource source;
};

KeywordSlot& keyword_slot() {
  static KeywordSlot s;
  return s;
}

// Returns a copy, so the lock is not held while the source searches, and a source replaced
// meanwhile stays alive for the search using it.
KeywordSource lent_keyword_source() {
  std::lock_guard lock(keyword_slot().mu);
  return keyword_slot().source;
}

}  // namespace

// The source is looked up at each project's search, so a find already under way uses the new one
// for projects it has yet to start.
void set_keyword_source(KeywordSource source) {
  std::lock_guard lock(keyword_slot().mu);
  keyword_slot().source = std::move(source);
}

ProjectSearch keyword_search(std::filesystem::path root, std::string q, std::vector<std::string> kinds,
                             std::size_t per_project) {
  return [root = std::move(root), q = std::move(q), kinds = std::move(kinds), per_project](
             const std::string& project, std::size_t order) -> Result<ProjectHits> {
    // More candidates are fetched than kept because search_hit may reject some, more so with a
    // kinds filter. A per-project limit of 20 fetches 40, or 80 with kinds; 60 with kinds would be
    // 240 and is held at 200.
    const std::size_t candidates = std::min<std::size_t>(per_project * (kinds.empty() ? 2 : 4), 200);
    ProjectHits out;
    out.order = order;
    auto keep = [&](const KeywordHit& k, const std::map<std::pair<std::string, std::string>, std::string>& texts) {
      SearchContext cx{kinds, &texts, project};
      // Hits that search_hit gives nothing for are left out, so the cut to per_project below
      // counts only accepted ones.
      if (auto h = search_hit(cx, k)) out.hits.push_back(std::move(*h));
    };
    if (auto lent = lent_keyword_source()) {
      auto run = lent(root, project, q, candidates);
      if (!run) return std::unexpected(run.error());
      for (const auto& k : run->hits) keep(k, run->texts);
    } else {
      auto index = project_index(root, project);
      if (!index) return std::unexpected(index.error());
      for (const auto& k : query_index(**index, q, candidates)) keep(k, (*index)->texts);
    }
    if (out.hits.size() > per_project) out.hits.resize(per_project);
    return out;
  };
}

namespace {

// What the searches hand back to the find that waits for them.
struct FanState {
  std::mutex m;
  std::condition_variable cv;
  std::size_t next = 0, running = 0;
  std::vector<std::optional<ProjectHits>> hits;
  // Touched only under the mutex: vector<bool> packs its flags, so even writes to different
  // projects would race.
  std::vector<bool> finished;
  std::vector<std::pair<std::string, std::string>> errors;
  // A search that throws raises this without setting its finished flag, so the wait can end early
  // and the project is still reported as timed out.
  std::size_t settled = 0;  // finished or panicked
};

void search_worker_find(std::shared_ptr<FanState> st, std::shared_ptr<const std::vector<std::string>> ids,
                        std::shared_ptr<const ProjectSearch> search, const actor::Actor& caller) {
  // What the searches log or stamp is the caller's.
  const auto scope = actor::enter_scope(caller);
  for (;;) {
    std::size_t i;
    {
      // The lock covers only the claim of the next index. Holding it during the search would make
      // the workers run one after another.
      std::lock_guard lock(st->m);
      if (st->next >= ids->size()) return;
      i = st->next++;
    }
    // Stays empty only if the search threw, which keeps a throw apart from a returned error.
    std::optional<Result<ProjectHits>> got;
    std::string panic;
    try {
      got.emplace((*search)((*ids)[i], i));
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "unknown failure";
    }
    if (!got) log_error("find", "a project search panicked: " + panic, json::Value(json::Object{{"projectId", (*ids)[i]}}));
    std::lock_guard lock(st->m);
    if (!got) {
      // The entry has no project id; the log line above carries it.
      st->errors.emplace_back("", "a project search panicked: " + panic);
    } else if (*got) {
      st->finished[i] = true;
      st->hits[i] = std::move(**got);
    } else {
      st->finished[i] = true;
      st->errors.emplace_back((*ids)[i], got->error().message);
    }
    ++st->settled;
    st->cv.notify_all();
  }
}

}  // namespace

FanOut find_across(const std::vector<std::string>& ids, const ProjectSearch& search, std::size_t limit,
                   std::chrono::milliseconds budget) {
  auto st = std::make_shared<FanState>();
  // Both lists get their full size before a worker starts, so workers write to their own slot and
  // the vectors do not move.
  st->hits.resize(ids.size());
  st->finished.assign(ids.size(), false);
  auto shared_ids = std::make_shared<const std::vector<std::string>>(ids);
  auto shared_search = std::make_shared<const ProjectSearch>(search);
  // Set before the workers are queued, so time spent waiting for a pool thread counts against the
  // budget. The steady clock ignores changes to the wall clock.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  const std::size_t workers = std::min<std::size_t>(6, ids.size());
  // Read on the calling thread, since the pool threads do not run as this caller until they enter
  // its scope.
  const actor::Actor caller = actor::current();
  for (std::size_t w = 0; w < workers; ++w)
    runtime::spawn_blocking(
        [st, shared_ids, shared_search, caller] { search_worker_find(st, shared_ids, shared_search, caller); });
  FanOut out;
  std::vector<ProjectHits> results;
  {
    std::unique_lock lock(st->m);
    // The condition is checked first, so an empty id list returns at once, and a search that
    // settled before the wait began is not missed.
    st->cv.wait_until(lock, deadline, [&] { return st->settled == ids.size(); });
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!st->finished[i]) {
        out.timed_out.push_back(ids[i]);
        continue;
      }
      // Finished without hits stored means the search returned an error: the project is in errors,
      // and in neither projects nor timed_out.
      if (!st->hits[i]) continue;
      out.projects.push_back(ids[i]);
      if (!st->hits[i]->from_graph) out.unindexed.push_back(ids[i]);
      // Taken in scope order, whatever order the searches ended in. Moving is sound because a
      // finished slot is not written again, and late workers write only to slots skipped here.
      results.push_back(std::move(*st->hits[i]));
    }
    // Copied, not moved, because a late worker may still append to the shared list.
    out.errors = st->errors;
  }
  // Fused after the lock is released, so workers still running are not held up.
  out.hits = fuse_hits(std::move(results), limit);
  return out;
}

std::expected<FindAnswer, FindFailure> run_find(const std::filesystem::path& root, std::string_view id,
                                                const FindBody& body, std::chrono::milliseconds budget) {
  const auto start = std::chrono::steady_clock::now();
  auto req = parse_request(body);
  if (!req) return std::unexpected(FindFailure{400, req.error().message});
  auto scope = scope_projects(root, id, req->scope);
  if (!scope) {
    const std::string& m = scope.error().message;
    // The status is chosen from the sentence, so rewording the "no such project" message can
    // change the code the client gets.
    return std::unexpected(FindFailure{api::status_by(m, api::kMissingThing), m});
  }
  FanOut fan = find_across(scope->ids, keyword_search(root, req->q, req->kinds, req->limit), req->limit, budget);
  FindAnswer a;
  a.q = req->q;
  a.scope = std::string(scope_name(req->scope));
  for (auto& h : fan.hits) {
    auto t = scope->titles.find(h.project_id);
    h.project_title = t != scope->titles.end() ? t->second : h.project_id;
    // Cut to 240 around the query only for this answer; the scoped ask calls find_across directly
    // and uses the longer text as its passage.
    h.snippet = snippet(h.snippet, req->q, 240);
  }
  a.hits = std::move(fan.hits);
  a.projects = std::move(fan.projects);
  a.unindexed = std::move(fan.unindexed);
  a.timed_out = std::move(fan.timed_out);
  a.errors = json::Value(error_entries(fan.errors));
  a.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return a;
}

}  // namespace rez::find
