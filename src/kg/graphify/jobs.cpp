/*
 * Runs Graphify builds on background threads, at most one running job per application, and answers
 * questions about them. start_job registers a slot and starts a thread; there build takes the
 * enabled sources one by one through run_source, then merges the graphs when there are several.
 * Each command goes through run_step, which adds to the job and to the journal. One registry mutex
 * guards the job records that callers read, and marker_lock guards each read and rewrite of the
 * marker. Cancelling only sets a flag, which build and the runner act on.
 */
#include "kg/graphify/jobs.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "control/machine_token/machine_token.hpp"
#include "kg/graphify/fingerprint.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::graphify::jobs {

namespace {

// One job as the registry keeps it: its record and its stop flag.
struct JobSlot {
  // Once the slot is registered, changes go through with_job, because jobs_of may be copying the
  // record on another thread.
  GraphifyJob job;
  // Atomic, so the worker can read it without the registry's lock.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

struct JobRegistry {
  std::mutex mu;
  // The worker shares ownership of its slot. Finished jobs stay listed, so jobs_of can still show
  // how they ended.
  std::vector<std::shared_ptr<JobSlot>> jobs;  // in start order
};

JobRegistry& job_registry() {
  static JobRegistry r;
  return r;
}

// Changes the job under the registry's lock.
template <class F>
void with_job(const std::shared_ptr<JobSlot>& slot, F&& f) {
  // The mutex is not recursive: f must not call with_job, job_warn or job_phase, or the thread
  // would wait for itself.
  std::lock_guard lk(job_registry().mu);
  f(slot->job);
}

void job_warn(const std::shared_ptr<JobSlot>& slot, std::string w) {
  with_job(slot, [&](GraphifyJob& j) { j.warnings.push_back(std::move(w)); });
}

void job_phase(const std::shared_ptr<JobSlot>& slot, std::string p) {
  with_job(slot, [&](GraphifyJob& j) { j.phase = std::move(p); });
}

// Every printed line: the newest 60 kept, and the phase read from it.
runner::LineSink job_sink(const std::shared_ptr<JobSlot>& slot, bool semantic) {
  // The slot is captured by value, so it lives as long as the sink does.
  return [slot, semantic](const std::string& line) {
    with_job(slot, [&](GraphifyJob& j) {
      j.lines.push_back(line);
      // One line is added per call, so dropping one is enough: the 61st pushes out the oldest.
      if (j.lines.size() > 60) j.lines.erase(j.lines.begin());
      // The first match wins, and a line that matches nothing leaves the phase as it was. The word
      // "semantic" counts only when a semantic pass was asked for, so a code-only run cannot show
      // that phase.
      if (line.find("AST extraction") != std::string::npos) j.phase = "reading code";
      else if (line.find("Re-extracting") != std::string::npos) j.phase = "updating";
      else if (semantic && (line.find("semantic") != std::string::npos || line.find("Semantic") != std::string::npos))
        j.phase = "semantic pass";
      else if (line.find("Rebuilt") != std::string::npos || line.find("wrote ") != std::string::npos)
        j.phase = "writing the graph";
    });
  };
}

// Owned by the worker thread and passed by reference through the whole build, so it must outlive
// each step.
struct BuildCtx {
  fs::path home;
  JobRequest req;
  std::shared_ptr<JobSlot> slot;
};

// One step through the runner, recorded in the job and the journal.
Result<runner::RunOutcome> run_step(BuildCtx& b, const std::string& label, const fs::path& cwd,
                                                 std::vector<std::string> args,
                                                 const std::optional<runner::SemanticPass>& semantic) {
  runner::RunSpec spec;
  spec.args = std::move(args);
  spec.cwd = cwd;
  spec.application = b.req.application;
  spec.semantic = semantic;
  spec.scope = b.req.scope;
  auto out = runner::run_command(b.home, spec, b.slot->stop, job_sink(b.slot, semantic.has_value()));
  // An error here means there is no outcome, so neither the job nor the journal gets an entry.
  // Runs that were cancelled or exited with an error do have one and are recorded below.
  if (!out) return out;
  // The words are joined for reading only; no quoting is added.
  std::string command = "graphify";
  for (const auto& a : spec.args) command += " " + a;
  with_job(b.slot, [&](GraphifyJob& j) { j.steps.push_back(Step{label, command, out->ms, out->exit}); });
  json::Object rec;
  rec.push_back("at", time::now_rfc3339());
  // The id can be read without the lock: it is set before the thread starts and not changed
  // afterwards.
  rec.push_back("job", b.slot->job.id);
  rec.push_back("source", label);
  rec.push_back("verb", spec.args.empty() ? std::string() : spec.args.front());
  rec.push_back("mode", b.req.mode);
  rec.push_back("exit", out->exit);
  rec.push_back("ms", out->ms);
  rec.push_back("cancelled", out->cancelled);
  rec.push_back("timedOut", out->timed_out);
  rec.push_back("scope", out->scope ? json::Value(*out->scope) : json::Value());
  rec.push_back("by", b.req.by);
  rec.push_back("graphifyPin", std::string(kPin));
  append_journal(b.home, b.req.application, json::Value(std::move(rec)));
  return out;
}

// The counts Graphify's graph.json holds.
struct GraphCounts {
  // An unset count means that graph.json did not state it, which is different from 0.
  std::optional<std::uint64_t> nodes, edges, communities, schema;
  std::optional<std::string> version;
};

// Returns nothing when the file cannot be read or is not a JSON object; single members that are
// absent or of another type only leave their own field unset.
std::optional<GraphCounts> read_counts(const fs::path& graph) {
  auto text = read_text(graph);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  GraphCounts c;
  const auto count = [&](std::initializer_list<const char*> keys) -> std::optional<std::uint64_t> {
    // The keys are tried in order, and a member may be a list, counted by its length, or a number.
    // With "links" holding three entries the answer is 3 and "edges" is not looked at.
    for (const char* k : keys) {
      if (const auto* m = v->find(k)) {
        if (const auto* a = m->get_array()) return a->size();
        std::uint64_t n = 0;
        if (m->get_u64(n)) return n;
      }
    }
    return std::nullopt;
  };
  c.nodes = count({"nodes"});
  c.edges = count({"links", "edges"});
  c.communities = count({"communities"});
  if (const auto* g = v->find("graph")) {
    if (const auto* s = g->find("graphify_version"); s && s->is_string()) c.version = s->as_string();
  }
  // Read second, so the top-level version wins over the one inside "graph".
  if (const auto* s = v->find("graphifyVersion"); s && s->is_string()) c.version = s->as_string();
  std::uint64_t sv = 0;
  if (const auto* s = v->find("schemaVersion"); s && s->get_u64(sv)) c.schema = sv;
  return c;
}

// Cancelled is kept apart from Failed because build stops at once on the first, but goes on to the
// next source after the second.
enum class SourceEnd { Built, Failed, Cancelled };

std::string tail_reason(const runner::RunOutcome& o) {
  return "exit " + std::to_string(o.exit) + " (" + o.last_line() + ")";
}

// Extract (unless updating a graph that exists), then update, then record.
SourceEnd run_source(BuildCtx& b, const std::string& key, const fs::path& canon, const fs::path& dir,
                     const std::string& mode, bool had_graph, std::string& error) {
  const std::string src = canon.string();
  // Taken before any command runs, to be compared with a second fingerprint once the commands are
  // done.
  auto before = source_fingerprint(canon, b.req.deep);
  // The comma form, used throughout this function, stores the text in error and then returns
  // Failed; build reads error only in that case.
  if (!before) return error = before.error().message, SourceEnd::Failed;
  // Update mode needs a graph to start from. build replaces it with "code-only" when there is
  // none, so this step is skipped only if graph.json was there.
  if (mode != "update") {
    std::vector<std::string> args{"extract", src};
    std::optional<runner::SemanticPass> semantic;
    if (mode == "semantic") {
      // Checked before the first command, so a request without its semantic settings fails without
      // touching the earlier graph.
      if (!b.req.semantic) return error = "a semantic pass needs the gateway's address and a token for this run", SourceEnd::Failed;
      args.insert(args.end(), {"--backend", "claude", "--model", b.req.semantic->model, "--token-budget",
                               std::to_string(b.req.token_budget)});
      semantic = b.req.semantic;
    } else {
      args.emplace_back("--code-only");
    }
    unsigned workers = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is not known, and then 2 workers are used.
    // Otherwise the number is held between 1 and 4: 16 threads give 4.
    workers = workers == 0 ? 2 : std::clamp(workers, 1u, 4u);
    args.insert(args.end(), {"--max-workers", std::to_string(workers)});
    for (const auto& p : default_excludes()) args.insert(args.end(), {"--exclude", p});
    auto out = run_step(b, key, dir, std::move(args), semantic);
    if (!out) return error = out.error().message, SourceEnd::Failed;
    // Asked before the exit code, so a stopped run is not reported as a failure whatever code it
    // ended with.
    if (out->cancelled) return SourceEnd::Cancelled;
    if (out->exit != 0) {
      error = "graphify extract failed: " + (out->timed_out ? std::string("it ran out of time") : tail_reason(*out)) +
              (mode == "semantic" && had_graph ? "; the earlier graph is kept" : "");
      return SourceEnd::Failed;
    }
  }
  // Runs after extract too, not just in update mode, and never with semantic settings.
  auto up = run_step(b, key, dir, {"update", src}, std::nullopt);
  if (!up) return error = up.error().message, SourceEnd::Failed;
  if (up->cancelled) return SourceEnd::Cancelled;
  if (up->exit != 0) return error = "graphify update failed: " + tail_reason(*up), SourceEnd::Failed;
  auto after = source_fingerprint(canon, b.req.deep);
  if (!after) return error = after.error().message, SourceEnd::Failed;
  // A changed folder does not fail the build; it gives a warning and is kept in the marker and the
  // journal as sourceUntouched false.
  const bool untouched = *before == *after;
  if (!untouched) {
    job_warn(b.slot, key + ": the source folder changed while Graphify read it (an edit by someone else, or by the tool); see the journal");
  }
  // When the counts cannot be read, both checks below are skipped and the source still counts as
  // built, with its counts unset.
  const auto counts = read_counts(dir / "graph.json");
  if (counts && counts->version && *counts->version != kPin) {
    job_warn(b.slot, key + ": graph.json says Graphify " + *counts->version + ", the pin is " + std::string(kPin));
  }
  if (counts && counts->schema && *counts->schema != 1) {
    job_warn(b.slot, key + ": graph.json has schema version " + std::to_string(*counts->schema) + ", this build reads 1");
  }
  {
    // The marker is read, changed and written back as a whole, so the lock must be held across all
    // three; otherwise a writer in between would lose its change. The inner block ends the lock
    // before the journal is written.
    std::lock_guard lk(marker_lock());
    auto m = read_marker(b.home, b.req.application);
    if (!m) return error = m.error().message, SourceEnd::Failed;
    // No marker yet is not an error: an empty one is started.
    Marker next = m->value_or(Marker{});
    SourceState st;
    st.path = src;
    st.lastBuild = time::now_rfc3339();
    st.commit = head_commit(canon);
    // An update is stored as "code-only" as well, since only these two values are kept.
    st.mode = mode == "semantic" ? "semantic" : "code-only";
    if (counts) st.nodes = counts->nodes, st.edges = counts->edges, st.communities = counts->communities,
                st.graphifyVersion = counts->version, st.schemaVersion = counts->schema;
    st.sourceUntouched = untouched;
    // Replaces the earlier entry of this source and leaves the others as they are.
    next.sources[key] = std::move(st);
    if (auto w = write_marker(b.home, b.req.application, next); !w) return error = w.error().message, SourceEnd::Failed;
  }
  json::Object rec;
  rec.push_back("at", time::now_rfc3339());
  rec.push_back("job", b.slot->job.id);
  rec.push_back("source", key);
  // Comes after the lines run_step wrote for the single commands, and sums up the source's whole
  // build. A source that failed gets no such line.
  rec.push_back("verb", "build");
  rec.push_back("mode", mode == "semantic" ? "semantic" : "code-only");
  rec.push_back("sourceUntouched", untouched);
  rec.push_back("nodes", counts && counts->nodes ? json::Value(*counts->nodes) : json::Value());
  append_journal(b.home, b.req.application, json::Value(std::move(rec)));
  return SourceEnd::Built;
}

// The build: completed (true), cancelled (false), or the failure text.
Result<bool> build(BuildCtx& b) {
  std::vector<std::pair<std::string, fs::path>> built;
  std::optional<std::string> first_error;
  std::set<std::string> enabled_keys;
  for (const auto& s : b.req.sources) {
    if (!s.enabled) continue;
    // Lets a cancel take effect between two sources, when no command is running.
    if (b.slot->stop->load()) return false;
    const std::string key = source_key(s.ref);
    // Noted before the folder is checked, so a source whose folder is gone keeps its marker entry
    // and its earlier graph can still join the merge.
    enabled_keys.insert(key);
    std::error_code ec;
    const fs::path canon = fs::canonical(s.ref.path, ec);
    if (ec || !fs::is_directory(canon, ec)) {
      job_warn(b.slot, s.ref.path + ": the folder is gone, skipped");
      continue;
    }
    auto dir = view_dir(b.home, b.req.application, key);
    // Without a view folder the whole build ends here, unlike a source that fails, which is only
    // noted.
    if (!dir) return std::unexpected(to_error(dir.error()));
    job_phase(b.slot, "source " + key);
    const bool had_graph = fs::exists(*dir / "graph.json", ec);
    // An update with no earlier graph becomes a first code-only build of that source; other
    // sources of the same job may still be updated.
    const std::string mode = b.req.mode == "update" && !had_graph ? "code-only" : b.req.mode;
    std::string error;
    switch (run_source(b, key, canon, *dir, mode, had_graph, error)) {
      case SourceEnd::Built:
        built.emplace_back(key, *dir / "graph.json");
        with_job(b.slot, [](GraphifyJob& j) { ++j.sourcesDone; });
        break;
      case SourceEnd::Failed:
        job_warn(b.slot, key + ": " + error);
        // The first failure is kept for the job's result; later ones appear only among the
        // warnings.
        if (!first_error) first_error = error;
        break;
      case SourceEnd::Cancelled:
        return false;
    }
  }
  // The job fails only if not one source was built. The general text is used when all were
  // skipped, since a missing folder sets no first_error.
  if (built.empty()) return std::unexpected(to_error(first_error.value_or("no source could be built")));
  std::vector<fs::path> graphs;
  {
    std::lock_guard lk(marker_lock());
    auto m = read_marker(b.home, b.req.application);
    if (!m) return std::unexpected(to_error(m.error()));
    Marker next = m->value_or(Marker{});
    // Sources that were switched off or removed from the request leave the marker here, and so the
    // merge as well.
    std::erase_if(next.sources, [&](const auto& kv) { return !enabled_keys.contains(kv.first); });
    if (auto w = write_marker(b.home, b.req.application, next); !w) return std::unexpected(to_error(w.error()));
    for (const auto& [key, st] : next.sources) {
      auto dir = view_dir(b.home, b.req.application, key);
      std::error_code ec;
      // The list comes from the marker, not from this run, so a source that failed now still adds
      // the graph of an earlier build.
      if (st.lastBuild && dir && fs::exists(*dir / "graph.json", ec)) graphs.push_back(*dir / "graph.json");
    }
  }
  auto merged = view_dir(b.home, b.req.application, "merged");
  if (!merged) return std::unexpected(to_error(merged.error()));
  if (graphs.size() <= 1) {
    std::error_code ec;
    // With at most one graph there is nothing to merge, and an old merged graph would mislead.
    // remove returns true only if the file was there, so otherwise the marker is not rewritten.
    if (fs::remove(*merged / "graph.json", ec)) {
      std::lock_guard lk(marker_lock());
      if (auto m = read_marker(b.home, b.req.application); m && *m) {
        Marker next = **m;
        next.merged.reset();
        (void)write_marker(b.home, b.req.application, next);
      }
    }
  } else {
    std::error_code ec;
    // The folder has to exist first: it is the working folder of both commands and the place of
    // the output.
    fs::create_directories(*merged, ec);
    if (ec) return std::unexpected(to_error(merged->string() + ": " + ec.message()));
    job_phase(b.slot, "merging the sources");
    std::vector<std::string> args{"merge-graphs"};
    for (const auto& g : graphs) args.push_back(g.string());
    args.insert(args.end(), {"--out", (*merged / "graph.json").string()});
    auto out = run_step(b, "merged", *merged, std::move(args), std::nullopt);
    if (!out) return std::unexpected(to_error(out.error()));
    if (out->cancelled) return false;
    if (out->exit != 0) return std::unexpected(to_error("graphify merge-graphs failed: " + tail_reason(*out)));
    auto page = run_step(b, "merged", *merged, {"export", "html", "--graph", (*merged / "graph.json").string()}, std::nullopt);
    if (!page) return std::unexpected(to_error(page.error()));
    // The merged graph.json is already written at this point, so a missing page is a warning and
    // not a failure.
    if (page->exit != 0) job_warn(b.slot, "the merged graph has no page: graphify export html failed");
    // Taken only now, so that the lock is not held while the commands run. The marker is read
    // again because it may have changed in the meantime.
    std::lock_guard lk(marker_lock());
    auto m = read_marker(b.home, b.req.application);
    if (!m) return std::unexpected(to_error(m.error()));
    Marker next = m->value_or(Marker{});
    SourceState st;
    st.path = merged->string();
    st.lastBuild = time::now_rfc3339();
    st.mode = b.req.mode == "semantic" ? "semantic" : "code-only";
    if (auto c = read_counts(*merged / "graph.json")) {
      st.nodes = c->nodes, st.edges = c->edges, st.communities = c->communities, st.graphifyVersion = c->version,
      st.schemaVersion = c->schema;
    }
    next.merged = std::move(st);
    if (auto w = write_marker(b.home, b.req.application, next); !w) return std::unexpected(to_error(w.error()));
  }
  // One built source is enough for the job to end as "done"; this warning tells that the result is
  // partial.
  if (first_error) job_warn(b.slot, "one source failed: " + *first_error);
  return true;
}

void finish(const std::shared_ptr<JobSlot>& slot, std::string state, std::optional<std::string> error) {
  with_job(slot, [&](GraphifyJob& j) {
    // All four fields change in one locked call, so jobs_of cannot see a finished state without
    // its error or end time. The phase is copied from j.state because the argument has been moved
    // from.
    j.state = std::move(state);
    j.error = std::move(error);
    j.finishedAt = time::now_rfc3339();
    j.phase = j.state;
  });
}

}  // namespace

const json::Record<Step>& Step::json_record() {
  static const auto r = json::record<Step>("Step", json::field("label", &Step::label),
                                           json::field("command", &Step::command), json::field("ms", &Step::ms),
                                           json::field("exit", &Step::exit));
  return r;
}

// Built once on first use. The strings are the keys under which a job is written as JSON.
const json::Record<GraphifyJob>& GraphifyJob::json_record() {
  static const auto r = json::record<GraphifyJob>(
      "GraphifyJob", json::field("id", &GraphifyJob::id), json::field("applicationId", &GraphifyJob::applicationId),
      json::field("mode", &GraphifyJob::mode), json::field("state", &GraphifyJob::state),
      json::field("phase", &GraphifyJob::phase), json::field("startedAt", &GraphifyJob::startedAt),
      json::field("finishedAt", &GraphifyJob::finishedAt), json::field("by", &GraphifyJob::by),
      json::field("sourcesTotal", &GraphifyJob::sourcesTotal), json::field("sourcesDone", &GraphifyJob::sourcesDone),
      json::field("steps", &GraphifyJob::steps), json::field("lines", &GraphifyJob::lines),
      json::field("error", &GraphifyJob::error), json::field("warnings", &GraphifyJob::warnings));
  return r;
}

std::string new_job_id() { return "gfj_" + machine_token::random_hex(6); }

// The refusals come before the slot is registered, so a refused request leaves no job behind. An
// accepted one returns at once with a snapshot in the state "running".
Result<GraphifyJob> start_job(const fs::path& home, JobRequest request) {
  std::error_code ec;
  if (!fs::is_regular_file(venv_program(home, "graphify"), ec)) {
    return std::unexpected(to_error(std::string(
        "Graphify is not installed yet: install it first (the Install button of the Graphify panel opens a tab with the "
        "exact commands)")));
  }
  std::uint64_t total = 0;
  for (const auto& s : request.sources) {
    // Counts enabled sources whose folder exists now, and becomes sourcesTotal. build checks
    // again, since a folder can vanish before its turn.
    if (s.enabled && fs::is_directory(s.ref.path, ec)) ++total;
  }
  if (total == 0) {
    return std::unexpected(to_error(
        std::string("none of the application's source folders exists on this computer, so there is nothing to read")));
  }
  auto slot = std::make_shared<JobSlot>();
  {
    auto& reg = job_registry();
    std::lock_guard lk(reg.mu);
    // The search and the push below share one lock, so two requests for the same application
    // cannot both get through. Jobs of different applications may run side by side.
    for (const auto& j : reg.jobs) {
      if (j->job.applicationId == request.application && j->job.state == "running") {
        return std::unexpected(to_error("a Graphify job of " + request.application +
                               " is already running (wait for it, or cancel it)"));
      }
    }
    // The values follow the order of the struct's members: total fills sourcesTotal, and the 0
    // after it is sourcesDone.
    slot->job = GraphifyJob{new_job_id(), request.application, request.mode, "running", "starting",
                            time::now_rfc3339(), std::nullopt, request.by, total, 0, {}, {}, std::nullopt, {}};
    reg.jobs.push_back(slot);
  }
  // Copied before the thread starts, because from then on the worker changes the job and reading
  // it here would need the lock.
  GraphifyJob copy = slot->job;
  runtime_threads::start_thread("graphify-job", [home, request = std::move(request), slot]() mutable {
    BuildCtx b{home, std::move(request), slot};
    try {
      // An error gives "failed", true gives "done" and false gives "cancelled". The project
      // pointers are written after that in all three cases.
      auto r = build(b);
      if (!r) finish(slot, "failed", r.error().message);
      else if (*r) finish(slot, "done", std::nullopt);
      else finish(slot, "cancelled", std::nullopt);
      (void)write_project_pointers(home, b.req.application, b.req.members);
    } catch (...) {
      // Without this the job would stay "running", and start_job would refuse every later build of
      // the application.
      finish(slot, "failed", std::string("the build stopped unexpectedly"));
    }
  });
  return copy;
}

// True means the request was passed on, not that the job has ended: the state changes once the
// worker notices the flag. The first match is enough, as an application has at most one running
// job.
bool cancel(const std::string& application) {
  auto& reg = job_registry();
  std::lock_guard lk(reg.mu);
  for (const auto& j : reg.jobs) {
    if (j->job.applicationId == application && j->job.state == "running") {
      j->stop->store(true);
      return true;
    }
  }
  return false;
}

// Returns copies in start order, finished jobs included, so the caller can read them without the
// lock.
std::vector<GraphifyJob> jobs_of(const std::string& application) {
  auto& reg = job_registry();
  std::lock_guard lk(reg.mu);
  std::vector<GraphifyJob> out;
  for (const auto& j : reg.jobs) {
    if (j->job.applicationId == application) out.push_back(j->job);
  }
  return out;
}

json::Array read_journal(const fs::path& home, const std::string& application) {
  json::Array out;
  auto dir = app_dir(home, application);
  if (!dir) return out;
  auto text = read_text(*dir / "journal.jsonl");
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // A line that is not JSON is dropped here, before the cut below, so it takes none of the 40
    // places.
    if (auto v = json::parse(line)) out.push_back(std::move(*v));
  }
  // Keeps the newest records, as lines are appended in time order: of 45 the first 5 go.
  if (out.size() > 40) out.erase(out.begin(), out.end() - 40);
  return out;
}

void append_journal(const fs::path& home, const std::string& application, const json::Value& record) {
  // One mutex for all applications keeps the lines of two jobs in this process from mixing.
  static std::mutex journal_mu;
  auto dir = app_dir(home, application);
  if (!dir) return;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  std::lock_guard lk(journal_mu);
  // Opened for appending on each call. If the file cannot be opened, the write does nothing and
  // the build goes on, so the journal never fails a job.
  std::ofstream out(*dir / "journal.jsonl", std::ios::app | std::ios::binary);
  out << json::write(record) << '\n';
}

}  // namespace rez::graphify::jobs
