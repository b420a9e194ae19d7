// One content sync of a project into its bank: collect, plan against the
// cache, retain what changed, delete what went, report.
#include <algorithm>
#include <array>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <set>

#include "base/text/text.hpp"
#include "memory/dodezidov/dodezidov.hpp"
#include "memory/dodezidov_sync/dodezidov_sync.hpp"
#include "project/project_store/project.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/blocking.hpp"
#include "storedb/db_client/db.hpp"
#include "zid/graph_util/graph_util.hpp"

namespace rez::dodezidov_sync {

namespace {

constexpr const char* kSourcesSync[] = {"records", "tasks",     "planning", "handbook",
                                        "artifacts", "canvases", "sessions", "history"};

// A rough count of four bytes to a token, rounded down: 10 bytes of content and 5 of context give
// 15 / 4 = 3. Tags are not counted.
std::uint64_t token_estimate_sync(const SyncItem& item) { return (item.content.size() + item.context.size()) / 4; }

json::Value preview_sync(std::string_view id, std::string_view action, const std::vector<std::string>& tags,
                         std::uint64_t tokens) {
  json::Object o;
  o.push_back("documentId", id);
  o.push_back("action", action);
  json::Array t;
  for (const auto& tag : tags) t.push_back(json::Value(tag));
  o.push_back("tags", std::move(t));
  o.push_back("estimatedTokens", tokens);
  return json::Value(std::move(o));
}

std::string bank_of_sync(const fs::path& root, const std::string& project_id) {
  auto got = dodezidov::resolve_bank(
      [&](const std::string& id) -> std::optional<std::string> {
        auto p = project::get(root, id);
        if (!p) return std::nullopt;
        return p->meta.memory_bank;
      },
      project_id, std::nullopt, std::nullopt);
  return got ? *got : std::string();
}

constexpr const char* kLateSync = "the time given to this request ran out before it started";

// A document's engine calls and its cache row are one step against other
// syncs of the same project: two syncs retaining one document at once could
// otherwise record "ok" after the other's failed retain had replaced what the
// engine held. Documents share a fixed set of locks by their hash.
std::timed_mutex& document_lock(const std::string& project, const std::string& document) {
  // One set for the process. Two documents may fall on the same lock and then merely wait for each
  // other, but a thread that holds one must not take a second: it could be the same mutex, which
  // is not recursive.
  static std::array<std::timed_mutex, 64> locks;
  // The zero byte keeps project a with document bc apart from project ab with document c.
  return locks[std::hash<std::string>{}(project + '\0' + document) % locks.size()];
}

// Holds the document's lock, waiting no longer than the deadline: past it
// the step is one that did not start.
std::unique_lock<std::timed_mutex> hold_document(const std::string& project, const std::string& document,
                                                 const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  std::unique_lock lk(document_lock(project, document), std::defer_lock);
  if (!deadline) {
    lk.lock();
  } else if (!lk.try_lock_until(*deadline)) {
    // Thrown before the row or the engine is touched; in_chunks_sync catches it and hands the
    // message to the job's done call.
    throw std::runtime_error(kLateSync);
  }
  return lk;
}

// A retain or a delete drops the engine's copy of the document first, so the
// document's row says "error" before the engine is called. Left "ok" from an
// earlier retain, the row would outlive a step that then fails and cannot
// write its own row (the database going away meanwhile, which is also when
// a plan's lookups fail and every item plans as changed): "ok" for a
// document the engine no longer holds, planned unchanged from then on. A row
// that cannot be marked leaves the engine alone.
constexpr const char* kUnfinishedSync = "a retain or delete of this document started and did not record its outcome";

Result<void> mark_unfinished(const std::string& project, const std::string& document,
                             const std::optional<std::string>& hash) {
  // A retain knows the new hash and writes a whole row with it; a delete has no content to hash
  // and only marks the row. A matching hash cannot make the document look unchanged meanwhile, as
  // planned also asks for the status ok.
  auto marked = hash ? db::record_dodezidov_sync(project, document, *hash, "error", kUnfinishedSync)
                     : cache_mark(project, document, "error", kUnfinishedSync);
  if (!marked) return fail("the cache row could not be written, so the engine was not called: " + marked.error().message);
  return {};
}

}  // namespace

// Runs a write made outside a sync under the same lock as a sync's step. The row is removed first,
// so the next sync that offers this document finds no row and plans it as changed, whether or not
// put succeeded. put runs with the lock held and must not ask for a document lock itself.
Status put_outside_sync(const std::string& project, const std::string& document, const std::function<Status()>& put) {
  if (!db::pool_present()) return put();
  auto held = hold_document(project, document, std::nullopt);
  if (auto forgot = db::forget_dodezidov_doc(project, document); !forgot)
    return fail("the cache row could not be removed, so the engine was not called: " + forgot.error().message);
  return put();
}

namespace {

// Runs the jobs four at a time, handling outcomes in start order; with a
// deadline, each job's engine calls end by it and a job due after it is not
// started (handled as one that did not complete).
template <class Job, class Done>
void in_chunks_sync(std::size_t n, const std::optional<std::chrono::steady_clock::time_point>& deadline, Job job,
                    Done done) {
  // Each group finishes before the next begins: 10 jobs run as 0-3, 4-7 and 8-9, and a slow one
  // holds back the group after it.
  for (std::size_t at = 0; at < n; at += 4) {
    using Out = decltype(job(0));
    std::vector<std::future<Out>> running;
    for (std::size_t i = at; i < std::min(n, at + 4); ++i) {
      auto promise = std::make_shared<std::promise<Out>>();
      running.push_back(promise->get_future());
      // The job is left unstarted but its future still gets an outcome, so running keeps one entry
      // per index and done is called for this one too.
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        promise->set_exception(std::make_exception_ptr(std::runtime_error(kLateSync)));
        continue;
      }
      // The job is copied, yet the locals it refers to belong to sync_project; they stay alive
      // because the loop below waits for the futures of the group.
      runtime::spawn_blocking([promise, job, i, deadline] {
        std::optional<dodezidov::CallDeadline> scope;
        if (deadline) scope.emplace(*deadline);
        try {
          promise->set_value(job(i));
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      });
    }
    // done runs here on the calling thread, one call at a time, so it may count in the report
    // without a lock. No outcome and a cause mean that the job threw or was not started.
    for (std::size_t k = 0; k < running.size(); ++k) {
      try {
        done(at + k, running[k].get(), std::string());
      } catch (const std::exception& e) {
        done(at + k, std::nullopt, std::string(e.what()));
      }
    }
  }
}

}  // namespace

json::Value report_json(const SyncReport& r) {
  json::Object o;
  o.push_back("projectId", r.project_id);
  o.push_back("bank", r.bank);
  o.push_back("dryRun", r.dry_run);
  json::Array s;
  for (const auto& x : r.sources) s.push_back(json::Value(x));
  o.push_back("sources", std::move(s));
  o.push_back("considered", r.considered);
  o.push_back("retained", r.retained);
  o.push_back("unchanged", r.unchanged);
  o.push_back("deleted", r.deleted);
  o.push_back("errors", r.errors);
  o.push_back("estimatedTokens", r.estimated_tokens);
  o.push_back("items", r.items);
  return json::Value(std::move(o));
}

// Filters in place: kept is where the next match goes and is at or before the one being read. From
// event:1, note:x, event:1, handoff:2 with the prefixes event: and handoff:, the last id moves
// from index 3 to 1 and the list is cut to 2.
std::vector<std::string> ids_with_prefix(std::vector<std::string> ids, const std::vector<std::string_view>& prefixes) {
  std::set<std::string, std::less<>> taken;
  std::size_t kept = 0;
  for (auto& id : ids) {
    const bool ours = std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return id.starts_with(p); });
    if (!ours || !taken.insert(id).second) continue;
    // A string must not be moved onto itself, which could leave it empty; that case arises as long
    // as no id has been dropped.
    if (&ids[kept] != &id) ids[kept] = std::move(id);
    ++kept;
  }
  ids.resize(kept);
  return ids;
}

// Ties a source to the cached ids it owns; sync_project looks for stale ids only under these.
// records owns two prefixes its collector does not make, so cached ids left under them are found
// as stale.
std::vector<std::string_view> source_prefixes(std::string_view source) {
  if (source == "records") return {"tech:", "record:", "recipe-decision:"};
  if (source == "tasks") return {"task:"};
  if (source == "planning") return {"scope:", "prd:", "brainstorm:"};
  if (source == "handbook") return {"handbook:"};
  if (source == "artifacts") return {"artifact:"};
  if (source == "canvases") return {"canvas:"};
  if (source == "sessions") return {"session:"};
  if (source == "history") return {"event:", "handoff:"};
  return {};
}

Result<std::vector<std::string>> resolve_sources(const std::optional<std::vector<std::string>>& asked) {
  if (!asked) {
    std::vector<std::string> all;
    for (const char* s : kSourcesSync)
      if (std::string_view(s) != "handbook") all.emplace_back(s);
    return all;
  }
  // The first unknown name ends the check. The sentence spells out the names in kSourcesSync, so
  // the two have to be changed together.
  for (const auto& name : *asked) {
    bool known = false;
    for (const char* s : kSourcesSync) known = known || name == s;
    if (!known)
      return fail("unknown source '" + name +
                             "' \u2014 one of: records, tasks, planning, handbook, artifacts, canvases, sessions, "
                             "history");
  }
  return *asked;
}

// The zero bytes mark where a part ends, so content ab with context c differs from content a with
// context bc. The id, the bank, the time and the extraction mode are not hashed: a change in those
// alone leaves the document unchanged for the plan.
std::string content_hash(const SyncItem& item) {
  std::string bytes = item.content;
  bytes.push_back('\0');
  bytes += item.context;
  bytes.push_back('\0');
  for (std::size_t i = 0; i < item.tags.size(); ++i) {
    if (i) bytes.push_back(',');
    bytes += item.tags[i];
  }
  return graph_util::sha256_hex(bytes);
}

std::string item_bank(const std::string& project_bank, const SyncItem& item) {
  return item.bank ? *item.bank : project_bank;
}

namespace {

// Changed unless the cache proves otherwise: a failed lookup, no row, another hash or a status
// other than ok each count as changed, so doubt costs an extra retain and not a missed one.
PlannedItem planned(SyncItem item, const Result<std::optional<CachedRow>>& row) {
  PlannedItem p;
  p.hash = content_hash(item);
  p.changed = !row || !*row || (*row)->hash != p.hash || (*row)->status != "ok";
  p.item = std::move(item);
  return p;
}

}  // namespace

PlannedItem plan_item(const std::string& project, SyncItem item) {
  const auto row = cache_row(project, item.document_id);
  return planned(std::move(item), row);
}

std::vector<PlannedItem> plan_items(const std::string& project, std::vector<SyncItem> items) {
  // Views into the items' own strings, good only until the items are moved in the loop below. The
  // loop also relies on cache_rows giving one row per id in the same order.
  std::vector<std::string_view> ids;
  ids.reserve(items.size());
  for (const auto& i : items) ids.push_back(i.document_id);
  const auto rows = cache_rows(project, ids);
  std::vector<PlannedItem> plan;
  plan.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) plan.push_back(planned(std::move(items[i]), rows[i]));
  return plan;
}

// Fails as a whole only before documents are collected: no database, an unknown source, an
// unreadable project or an unresolved bank. After that each document stands alone, and its failure
// is counted and logged while the rest go on. A dry run needs the database too, since it plans
// against the cache.
Result<SyncReport> sync_project(const fs::path& root, const std::string& project_id,
                                             const SyncOptions& options) {
  if (!db::pool_present()) return fail((kNeedsPostgres));
  auto sources = resolve_sources(options.sources);
  if (!sources) return std::unexpected(sources.error());
  auto project = project::get(root, project_id);
  if (!project) return fail(project.error().message);
  auto bank = dodezidov::resolve_bank(
      [&](const std::string&) { return project->meta.memory_bank; }, project_id, std::nullopt, std::nullopt);
  if (!bank) return std::unexpected(bank.error());

  SyncReport r;
  r.project_id = project_id;
  r.bank = *bank;
  r.dry_run = options.dry_run;
  r.sources = *sources;
  std::vector<SyncItem> items;
  for (const auto& s : *sources) {
    auto got = collect_source(root, project_id, s);
    for (auto& i : got) items.push_back(std::move(i));
  }
  // Counted before the cut: 250 documents with no limit set give considered 250 and 200 planned. A
  // limit of 0 is raised to 1.
  r.considered = items.size();
  const std::uint64_t cap = options.limit ? std::max<std::uint64_t>(*options.limit, 1) : 200;
  if (items.size() >= cap) items.resize(cap);

  // Deletion is held to the sources asked for: a run for tasks alone has only task: here, so a
  // cached event:1 is not taken for stale.
  std::vector<std::string_view> prefixes;
  for (const auto& s : *sources)
    for (auto p : source_prefixes(s)) prefixes.push_back(p);
  std::set<std::string> current;
  for (const auto& i : items) current.insert(i.document_id);
  std::vector<std::string> stale;
  // If the cached ids cannot be read, stale stays empty and this run deletes nothing.
  if (auto cached = cache_document_ids(project_id))
    for (auto& id : ids_with_prefix(std::move(*cached), prefixes))
      if (!current.count(id)) stale.push_back(std::move(id));
  const std::vector<PlannedItem> plan = plan_items(project_id, std::move(items));

  if (options.dry_run) {
    // The counts say what a real run would try, not what happened, and tokens are added up for
    // changed documents only.
    for (const auto& p : plan) {
      const auto tokens = token_estimate_sync(p.item);
      r.items.push_back(preview_sync(p.item.document_id, p.changed ? "retain" : "skip-unchanged", p.item.tags, tokens));
      if (p.changed) {
        ++r.retained;
        r.estimated_tokens += tokens;
      } else {
        ++r.unchanged;
      }
    }
    for (const auto& id : stale) r.items.push_back(preview_sync(id, "delete", {}, 0));
    r.deleted = stale.size();
    return r;
  }

  // Points into plan, which is const and outlives both calls of in_chunks_sync.
  std::vector<const PlannedItem*> changed;
  for (const auto& p : plan) {
    if (p.changed)
      changed.push_back(&p);
    else
      ++r.unchanged;
  }
  in_chunks_sync(
      changed.size(), options.deadline,
      [&](std::size_t i) -> std::optional<Result<json::Value>> {
        const auto& p = *changed[i];
        const auto& it = p.item;
        // The order is the rule of this step: take the lock, mark the row, call the engine, record
        // the outcome, and let the lock go on return.
        auto held = hold_document(project_id, it.document_id, options.deadline);
        if (auto marked = mark_unfinished(project_id, it.document_id, p.hash); !marked)
          return Result<json::Value>(std::unexpected(marked.error()));
        auto out = dodezidov::retain_document(item_bank(r.bank, it), it.document_id, it.content, it.context, it.tags,
                                              it.occurred_at, it.extraction_mode);
        // A failed write of the outcome is not reported: the row then still says error from the
        // mark, so a later run that offers the document retains it again.
        if (out)
          (void)db::record_dodezidov_sync(project_id, it.document_id, p.hash, "ok", std::nullopt);
        else
          (void)db::record_dodezidov_sync(project_id, it.document_id, p.hash, "error", out.error().message);
        return out;
      },
      [&](std::size_t i, std::optional<Result<json::Value>> out, const std::string& cause) {
        const auto& p = *changed[i];
        if (!out) {
          ++r.errors;
          logs::warn("dodezidov", "H3 sync: retain '" + p.item.document_id + "' task join error: " + cause);
          return;
        }
        if (*out) {
          ++r.retained;
        } else {
          ++r.errors;
          logs::warn("dodezidov", "H3 sync: retain '" + p.item.document_id + "' failed: " + out->error().message);
        }
      });
  // Deletes start once the retains are done and share their deadline. One that is due too late
  // counts as an error and leaves its cache row as it was.
  in_chunks_sync(
      stale.size(), options.deadline,
      [&](std::size_t i) -> std::optional<Result<void>> {
        auto held = hold_document(project_id, stale[i], options.deadline);
        if (auto marked = mark_unfinished(project_id, stale[i], std::nullopt); !marked) return marked;
        // A stale id comes without its item, so the bank is read from the prefix.
        auto out = dodezidov::delete_document(stale[i].starts_with("handbook:") ? "rez-handbook" : r.bank, stale[i]);
        // The row goes only after the engine's delete succeeded; on a failure it stays marked
        // error.
        if (out) (void)db::forget_dodezidov_doc(project_id, stale[i]);
        return out;
      },
      [&](std::size_t i, std::optional<Result<void>> out, const std::string& cause) {
        if (!out) {
          ++r.errors;
          logs::warn("dodezidov", "H3 sync: delete '" + stale[i] + "' task join error: " + cause);
        } else if (*out) {
          ++r.deleted;
        } else {
          ++r.errors;
          logs::warn("dodezidov", "H3 sync: delete '" + stale[i] + "' failed: " + out->error().message);
        }
      });
  return r;
}

// Called from the loop with nobody waiting for the result, so the log is where a failure or the
// counts can be seen.
void auto_sync_run(const fs::path& root, const std::string& project_id) {
  auto r = sync_project(root, project_id, SyncOptions{});
  if (!r) {
    logs::warn("dodezidov", "H3 auto-sync for '" + project_id + "' failed: " + r.error().message);
    return;
  }
  logs::info_with_details("dodezidov", "H3 auto-sync for '" + project_id + "': " + std::to_string(r->retained) +
                                           " retained, " + std::to_string(r->unchanged) + " unchanged, " +
                                           std::to_string(r->deleted) + " deleted, " + std::to_string(r->errors) +
                                           " errors");
}

// Changes the watch as it decides, so a second call with the same input gives another answer: the
// first may name a project, the second finds its state already recorded.
std::vector<std::string> memory_sync_due(MemorySyncWatch& watch, const std::vector<ProjectState>& projects,
                                         std::chrono::steady_clock::time_point now) {
  std::vector<std::string> due;
  for (const auto& p : projects) {
    if (!p.memory_sync) continue;
    auto seen = watch.seen.find(p.id);
    if (seen == watch.seen.end()) {
      // A first sighting sets the baseline: a project first seen with state 12 is due only once
      // its state differs from 12.
      watch.seen.emplace(p.id, p.changelog_state);
      continue;
    }
    if (seen->second == p.changelog_state) continue;
    // The new state is not recorded here, so the change stays pending and a later tick picks it
    // up.
    if (auto last = watch.started.find(p.id);
        last != watch.started.end() && now - last->second < std::chrono::seconds(60))
      continue;
    // Recorded at the start of the run, not at its success: after a failed run the project is due
    // again only once its changelog moves.
    seen->second = p.changelog_state;
    watch.started[p.id] = now;
    due.push_back(p.id);
  }
  return due;
}

Result<json::Value> status(const fs::path& root, const std::string& project_id) {
  if (!db::pool_present()) return fail((kNeedsPostgres));
  auto project = project::get(root, project_id);
  if (!project) return fail(project.error().message);
  auto st = cache_status(project_id);
  if (!st) return std::unexpected(st.error());
  json::Object o = st->as_object();
  o.push_back("memorySyncEnabled", project->meta.memory_sync.value_or(false));
  o.push_back("engineAvailable", dodezidov::is_up_cached());
  // An unresolved bank shows as an empty string here, so the status still answers where
  // sync_project would fail.
  o.push_back("bank", bank_of_sync(root, project_id));
  return json::Value(std::move(o));
}

}  // namespace rez::dodezidov_sync
