#include "kg/kg_jobs/pipeline.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "kg/kg/job_table.hpp"
#include "kg/kg/settings.hpp"
#include "kg/kg_jobs/embed_step.hpp"
#include "kg/kg_jobs/slots.hpp"
#include "kg/kg_scope/project_scope.hpp"
#include "kg/mentions/mentions.hpp"
#include "kg/sources/all.hpp"
#include "kg/kg_engine/kg_engine.hpp"
#include "kg/triggers/triggers.hpp"
#include "kg/walk/walk.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime_threads/threads.hpp"
#include "project/project_store/project.hpp"
#include "zid/graph_store/graph_store.hpp"
#include "zid/registry/registry.hpp"

namespace rez::kg_jobs {

namespace fs = std::filesystem;

namespace {

std::atomic<const sources::Source*> g_features_source{nullptr};

}  // namespace

void set_features_source(const sources::Source* source) { g_features_source.store(source); }

std::vector<const sources::Source*> source_list() {
  std::vector<const sources::Source*> out;
  const sources::Source* features = g_features_source.load();
  for (const auto* s : sources::all()) {
    out.push_back(s);
    if (s->id() == "docs") out.push_back(&code_source());
    if (s->id() == "people" && features) out.push_back(features);
  }
  return out;
}

namespace {

void pipeline_update(const std::string& id, const std::function<void(jobs::Job&)>& change) {
  kg::job_table().update_job(id, change);
}

void pipeline_warn(const std::string& id, std::string text) {
  pipeline_update(id, [&](jobs::Job& j) { j.warnings.push_back(text); });
}

void pipeline_add(const std::string& id, const graph_store::ApplyReport& r) {
  pipeline_update(id, [&](jobs::Job& j) {
    jobs::add_counts(j, r.nodes_upserted, r.edges_upserted, r.chunks_upserted, r.nodes_deleted);
  });
}

// The document's repository path when it names a folder that exists.
std::optional<fs::path> pipeline_repo(const project::Project& p) {
  if (!p.meta.repo || p.meta.repo->empty()) return std::nullopt;
  std::error_code ec;
  fs::path folder(*p.meta.repo);
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

// An edge as a source of the run wrote it, but for its ends and relation,
// which its id (from|rel|to) already tells.
struct RunEdge {
  std::string source;
  float weight = 1.0f;
  json::Object props;
  std::optional<std::string> valid_from, valid_to;

  explicit RunEdge(const model::Edge& e)
      : source(e.source), weight(e.weight), props(e.props), valid_from(e.valid_from), valid_to(e.valid_to) {}
  // Whether the edge with the same id is this one but for its source.
  bool same_but_source(const model::Edge& e) const {
    return weight == e.weight && props == e.props && valid_from == e.valid_from && valid_to == e.valid_to;
  }
};

// What the sources of one run have written so far: the nodes by id and the
// edges by id.
struct RunWrites {
  std::set<std::string, std::less<>> nodes;
  std::unordered_map<std::string, RunEdge> edges;
};

// Whether two records are the same but for the members `blank` clears.
template <class T, class Blank>
bool pipeline_same_but(T a, T b, Blank blank) {
  blank(a);
  blank(b);
  return a == b;
}

// Compares the batch with what is stored, so that a run that changed
// nothing writes nothing:
// - a node stored just as the source gives it again, but for its stamp,
//   keeps the stored stamp (`updatedAt` tells when the node last changed);
// - a node or edge an earlier source of this run wrote, and that this
//   source gives again the same but for its source (and stamp), stays the
//   earlier source's: two sources sharing a record (the repository's root
//   folder, say) would otherwise hand it to and fro, rewriting the graph's
//   files on every run for nothing.
void pipeline_settle(graph_store::GraphStore& store, model::Batch& b, RunWrites& run) {
  if (!b.nodes.empty()) {
    std::vector<std::string> ids;
    ids.reserve(b.nodes.size());
    for (const auto& n : b.nodes) ids.push_back(n.id);
    // Without the stored nodes the batch is written as it came.
    if (auto stored = store.nodes(ids)) {
      std::unordered_map<std::string_view, const model::Node*> by_id;
      for (const auto& s : *stored) by_id.emplace(s.id, &s);
      std::erase_if(b.nodes, [&](model::Node& n) {
        auto it = by_id.find(n.id);
        if (it == by_id.end()) return false;
        const model::Node& s = *it->second;
        if (n.source != s.source)
          return run.nodes.contains(n.id) && pipeline_same_but(n, s, [](model::Node& x) {
                   x.source.clear();
                   x.updated_at.clear();
                 });
        if (n.updated_at != s.updated_at &&
            pipeline_same_but(n, s, [](model::Node& x) { x.updated_at.clear(); }))
          n.updated_at = s.updated_at;
        return false;
      });
    }
  }
  std::erase_if(b.edges, [&](const model::Edge& e) {
    auto it = run.edges.find(e.id);
    return it != run.edges.end() && it->second.source != e.source && it->second.same_but_source(e);
  });
  for (const auto& n : b.nodes) run.nodes.insert(n.id);
  run.edges.reserve(run.edges.size() + b.edges.size());
  for (const auto& e : b.edges) run.edges.insert_or_assign(e.id, RunEdge(e));
}

}  // namespace

void run_pipeline(const fs::path& root, const std::string& job_id, const std::vector<const sources::Source*>& list) {
  auto job = kg::job_table().get_job(job_id);
  if (!job) return;
  const std::string project_id = job->projectId;
  auto project = project::get(root, project_id);
  if (!project) {
    pipeline_update(job_id, [&](jobs::Job& j) { jobs::mark_error(j, project.error().message); });
    return;
  }
  auto opened = kg_engine::cached_graph(root, project_id);
  if (!opened) {
    pipeline_update(job_id, [&](jobs::Job& j) { jobs::mark_error(j, opened.error().message); });
    return;
  }
  const kg_engine::Handle handle = std::move(*opened);
  auto& store = handle->store();
  const auto repo = pipeline_repo(*project);
  const auto settings = kg::load_settings(root);
  auto meta = store.meta();
  if (!meta) {
    pipeline_update(job_id, [&](jobs::Job& j) { jobs::mark_error(j, meta.error().message); });
    return;
  }
  const std::optional<std::string> old_engine = meta->code_engine;
  // The run's batches stay in memory and reach the files once, before the
  // cursors are saved: saved cursors never get ahead of the graph on disk,
  // and a run that ends early writes nothing.
  graph_store::HeldRun held(store);

  std::set<std::string, std::less<>> requested;
  if (job->sources) requested.insert(job->sources->begin(), job->sources->end());
  const std::set<std::string, std::less<>> disabled(settings.sourcesDisabled.begin(), settings.sourcesDisabled.end());
  std::vector<std::string> wrote;
  std::set<std::string> touched;
  RunWrites run_writes;
  walk::WalkMemo walks;
  // The scope once for all the job's sources (when the project list cannot
  // be read, each source says so itself).
  const auto job_scope = kg_scope::for_project(root, project_id);
  bool razud_done = false;
  const auto n = static_cast<std::uint64_t>(list.size());
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto* src = list[i];
    const std::string id(src->id());
    if (disabled.contains(id) || (job->sources && !requested.contains(id))) continue;
    pipeline_update(job_id, [&](jobs::Job& j) { jobs::set_phase(j, "source:" + id, i, n); });
    sources::SourceContext cx;
    cx.repo = repo;
    // The source's cursor is lent to it, not copied, and given back to the
    // meta unless the source's run is stored with a new one.
    const auto lent = meta->cursors.find(id);
    if (lent != meta->cursors.end()) cx.cursor = std::move(lent->second);
    const auto give_back = [&] {
      if (lent != meta->cursors.end() && cx.cursor) lent->second = std::move(*cx.cursor);
    };
    cx.root = root;
    cx.project_id = project_id;
    cx.project = &*project;
    cx.has_node = [&store](std::string_view nid) {
      auto got = store.has_node(nid);
      return got && *got;
    };
    if (auto again = kg::job_table().get_job(job_id)) cx.changed_paths = again->changed_paths;
    cx.mode = job->mode;
    cx.razud_done = razud_done;
    cx.deep = job->deep;
    cx.store = &store;
    cx.walks = &walks;
    if (job_scope) cx.scope = &*job_scope;
    cx.named = job->sources.has_value();
    if (!src->applies(cx)) {
      give_back();
      continue;
    }
    auto out = src->collect(cx);
    if (!out) {
      pipeline_warn(job_id, id + ": " + out.error().message);
      give_back();
      continue;
    }
    auto checked = model::normalize_batch(out->batch, registry::get(), cx.has_node);
    if (!checked) {
      pipeline_warn(job_id, id + ": " + checked.error().message);
      give_back();
      continue;
    }
    for (const auto& node : out->batch.nodes) touched.insert(node.id);
    for (const auto& gone : out->batch.delete_nodes) touched.insert(gone);
    pipeline_update(job_id, [&](jobs::Job& j) { j.warnings.insert(j.warnings.end(), checked->begin(), checked->end()); });
    pipeline_settle(store, out->batch, run_writes);
    auto report = store.apply_taking(out->batch);  // the batch is done with
    if (!report) {
      pipeline_warn(job_id, id + ": " + report.error().message);
      give_back();
      continue;
    }
    pipeline_add(job_id, *report);
    pipeline_update(job_id, [&](jobs::Job& j) { j.warnings.insert(j.warnings.end(), out->warnings.begin(), out->warnings.end()); });
    if (out->summary.is_object() && !out->summary.as_object().empty())
      logs::info_with_details("kg", project_id + " " + id + ": " + json::write(out->summary));
    if (out->cursor_kept && lent != meta->cursors.end()) give_back();
    else meta->cursors[id] = std::move(out->cursor);  // the output is done with
    if (id == "razud") razud_done = true;
    wrote.push_back(id);
  }

  pipeline_update(job_id, [&](jobs::Job& j) { jobs::set_phase(j, "link", n, n); });
  std::optional<std::vector<std::string>> changed;
  if (job->mode == jobs::JobMode::Incremental) changed = std::vector<std::string>(touched.begin(), touched.end());
  if (auto linked = mentions::link_mentions(store, changed)) pipeline_add(job_id, *linked);
  embed_step(job_id, *job, settings, store, *meta);

  pipeline_update(job_id, [&](jobs::Job& j) { jobs::set_phase(j, "finalize", n, n); });
  meta->built_at = time::now_rfc3339();
  meta->last_job = job_id;
  meta->model = settings.model;
  const auto has = [&](std::string_view s) { return std::find(wrote.begin(), wrote.end(), s) != wrote.end(); };
  if (has("razud")) meta->code_engine = "razud";
  else if (has("code")) meta->code_engine = "tree-sitter";
  if (old_engine && meta->code_engine && *old_engine != *meta->code_engine &&
      (*old_engine == "razud" || *old_engine == "tree-sitter")) {
    const std::string old_source = *old_engine == "razud" ? "razud" : "code";
    model::Batch sweep;
    sweep.complete_for_source = old_source;
    if (auto r = store.apply(sweep)) pipeline_add(job_id, *r);
    else pipeline_warn(job_id, old_source + ": engine-flip cleanup sweep failed: " + r.error().message);
  }
  meta->sources_enabled = wrote;
  // The cursors go with the run's write (a store that holds its run writes
  // them after the graph's files), so they never get ahead of the graph.
  (void)store.put_meta_taking(*meta);  // the job is done with it
  if (auto written = held.commit(); !written) {
    handle->release_graph();
    pipeline_update(job_id, [&](jobs::Job& j) { jobs::mark_error(j, written.error().message); });
    return;
  }
  (void)store.flush();
  // The next traversal builds the graph again from what was written.
  handle->release_graph();
  if (auto totals = store.counts())
    pipeline_update(job_id, [&](jobs::Job& j) { jobs::set_totals(j, totals->nodes, totals->edges, totals->chunks); });
  // Done and the rerun flag in one step under the table's lock: the flag is
  // only ever set on an active job, so none set for this job is left behind
  // to make a later job run twice.
  bool rerun = false;
  pipeline_update(job_id, [&](jobs::Job& j) {
    jobs::mark_done(j);
    rerun = handle->take_rerun();
  });
  if (rerun) (void)triggers::start_unless_running(root, project_id, std::nullopt, "watch");
}

void run_job(const fs::path& root, const jobs::Job& job) {
  if (!kg::job_table().get_job(job.id)) return;
  auto permit = job_slots().acquire();
  if (!kg::job_table().get_job(job.id)) return;
  pipeline_update(job.id, [](jobs::Job& j) { jobs::mark_running(j); });
  // The pipeline runs on a thread of its own, "kg-index", for as long as
  // it takes; this caller waits for it and holds the slot meanwhile.
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  runtime_threads::Threads thread;
  try {
    thread.start("kg-index", [root, id = job.id, panicked] {
      try {
        run_pipeline(root, id, source_list());
      } catch (...) {
        panicked->store(true);
      }
    });
  } catch (const std::system_error& e) {
    pipeline_update(job.id, [&](jobs::Job& j) {
      jobs::mark_error(j, std::string("kg reindex pipeline could not start: ") + e.what());
    });
    return;
  }
  while (thread.join(std::chrono::hours(1)) != 0) {
  }
  if (panicked->load())
    pipeline_update(job.id, [](jobs::Job& j) { jobs::mark_error(j, "kg reindex pipeline task failed: it panicked"); });
}

bool drain(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (kg::job_table().active_count() != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace rez::kg_jobs
