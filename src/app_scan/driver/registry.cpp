// The scan registry, admission, the job's thread and the finish.
#include <map>
#include <mutex>

#include "app_scan/driver/driver.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "service/bus/bus.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::json {

// Parses one whole JSON value first and hands it to the overload below, so text and parsed values
// accept the same shapes. The error noted in `vin` is dropped; the caller sees the one reported on
// `in`.
bool Codec<driver::ScanProgress, void>::read(TextIn& in, driver::ScanProgress& out) {
  Value v;
  if (!in.value(v)) return false;
  ValueIn vin;
  if (read(vin, v, out)) return true;
  return in.fail_invalid_type("an array of done and total");
}

// Accepts `[3, 10]` or `{"done": 3, "total": 10}`, both giving done 3 and total 10. An array must
// hold exactly two unsigned numbers. Use `out` only when this returns true: with `[3, "x"]` done
// is already set when total fails.
bool Codec<driver::ScanProgress, void>::read(ValueIn& in, const Value& v, driver::ScanProgress& out) {
  auto count = [](const Value* x, std::uint64_t& n) { return x && x->get_u64(n); };
  if (const Array* a = v.get_array(); a && a->size() == 2)
    if (count(&(*a)[0], out.done) && count(&(*a)[1], out.total)) return true;
  if (v.is_object() && count(v.find("done"), out.done) && count(v.find("total"), out.total)) return true;
  return in.fail_type(v, "an array of done and total");
}

// The array form is the only one written; the object form is understood on reading alone.
Value Codec<driver::ScanProgress, void>::write(const driver::ScanProgress& p) {
  return Value(Array{Value(p.done), Value(p.total)});
}

void Codec<driver::ScanProgress, void>::write_text(TextOut& out, const driver::ScanProgress& p) { out.value(write(p)); }

}  // namespace rez::json

namespace rez::driver {

// These keys also live on disk: finish() writes the options into the journal's "end" event and
// resume_state() reads them back with this record. Renaming a key changes what can be resumed from
// journals already written.
const json::Record<Opts>& Opts::json_record() {
  static const auto r = json::record<Opts>(
      "Opts", json::field("mode", &Opts::mode), json::field("full", &Opts::full).defaulted(),
      json::field("budget", &Opts::budget).defaulted(), json::field("maxCostUsd", &Opts::max_cost_usd),
      json::field("resumeOf", &Opts::resume_of), json::field("spentBeforeUsd", &Opts::spent_before_usd).defaulted(),
      json::field("rerunPasses", &Opts::rerun_passes).defaulted());
  return r;
}

const json::Record<ScanSpend>& ScanSpend::json_record() {
  using S = ScanSpend;
  static const auto r = json::record<S>("ScanSpend", json::field("usd", &S::usd).defaulted(),
                                        json::field("inputTokens", &S::input_tokens).defaulted(),
                                        json::field("outputTokens", &S::output_tokens).defaulted(),
                                        json::field("calls", &S::calls).defaulted());
  return r;
}

const json::Record<PhaseEntry>& PhaseEntry::json_record() {
  using P = PhaseEntry;
  static const auto r = json::record<P>("PhaseEntry", json::field("name", &P::name),
                                        json::field("startedAt", &P::started_at).defaulted(),
                                        json::field("ms", &P::ms).defaulted(), json::field("note", &P::note).defaulted());
  return r;
}


// The fields marked skip_if_empty stay out of the JSON until they have a value, so a scan that has
// not finished shows no finishedAt and one that saved nothing shows no generation.
const json::Record<ScanRecord>& ScanRecord::json_record() {
  using R = ScanRecord;
  static const auto r = json::record<R>(
      "ScanRecord", json::field("id", &R::id), json::field("applicationId", &R::application_id),
      json::field("mode", &R::mode), json::field("full", &R::full), json::field("budget", &R::budget),
      json::field("maxCostUsd", &R::max_cost_usd), json::field("state", &R::state), json::field("phase", &R::phase),
      json::field("phases", &R::phases), json::field("progress", &R::progress), json::field("stub", &R::stub),
      json::field("startedAt", &R::started_at), json::field("finishedAt", &R::finished_at).skip_if_empty(),
      json::field("estimate", &R::estimate), json::field("by", &R::by), json::field("note", &R::note).skip_if_empty(),
      json::field("resumeOf", &R::resume_of).skip_if_empty(), json::field("plan", &R::plan),
      json::field("spend", &R::spend), json::field("counts", &R::counts), json::field("warnings", &R::warnings),
      json::field("generation", &R::generation).skip_if_empty(), json::field("error", &R::error).skip_if_empty());
  return r;
}

// Clamps the limit to the range 0 to 10 USD: unset gives 10, 25 gives 10, 2.5 stays 2.5, and -1
// gives 0. The test is written as `!(v >= 0)` because each comparison with NaN is false, so NaN
// ends at 0 too.
double cost_limit(const Opts& o) {
  const double v = o.max_cost_usd.value_or(10.0);
  if (!(v >= 0)) return 0;  // negative or NaN
  return v > 10 ? 10 : v;
}

// These words go into both the record and the journal, and resume_state() compares against
// "stopped" and "cancelled" literally, so a change here must be made there as well.
std::string_view state_word(Outcome::State s) {
  switch (s) {
    case Outcome::State::Done: return "done";
    case Outcome::State::Cancelled: return "cancelled";
    case Outcome::State::Stopped: return "stopped";
    case Outcome::State::Failed: return "failed";
  }
  // Reached only by a value outside the enum, which counts as a failure.
  return "failed";
}

namespace {

// How many records a project keeps in memory; start() drops the oldest beyond this.
constexpr std::size_t kKeptRecordsRegistry = 20;

struct RegistryRow {
  ScanRecord record;
  // The same flag the job holds, shared so that cancel() can reach a scan that runs on its own
  // thread.
  std::shared_ptr<std::atomic<bool>> cancel;
};

// Guards everything in registry(). It is not recursive, so no code that holds it may call another
// function here that locks it.
std::mutex& registry_mu() {
  static std::mutex mu;
  return mu;
}
// Rows by project id, oldest first, since start() appends. The transparent comparison lets a
// string_view be looked up without building a string.
std::map<std::string, std::vector<RegistryRow>, std::less<>>& registry() {
  static std::map<std::string, std::vector<RegistryRow>, std::less<>> r;
  return r;
}

}  // namespace

// Changes one record under the registry's lock, then tells the bus.
void update_record(std::string_view project_id, std::string_view scan_id, const std::function<void(ScanRecord&)>& fn) {
  // Remembered so that the bus is told after the lock is released; a listener that reads the
  // registry in response then does not block on it. An unknown project or scan changes nothing and
  // sends nothing.
  bool found = false;
  {
    std::lock_guard lock(registry_mu());
    auto it = registry().find(project_id);
    if (it != registry().end())
      for (auto& row : it->second)
        if (row.record.id == scan_id) {
          // Runs with the lock held, so `fn` must be short and must not call back into the
          // registry.
          fn(row.record);
          found = true;
        }
  }
  if (found)
    bus::notify_project(std::string(project_id), "application_scan", std::string(scan_id), {"state", "phase", "progress"});
}

// Admits at most one running scan per project. A refused start returns an error and leaves the
// existing rows as they are.
Result<ScanRecord> start(ScanJob job, Opts opts, std::string by) {
  ScanRecord rec;
  {
    // The check for a running scan and the insertion of the new row share one lock; otherwise two
    // starts at once could both pass the check.
    std::lock_guard lock(registry_mu());
    auto& rows = registry()[job.project_id];
    for (const auto& row : rows)
      if (row.record.state == "running")
        return fail("a scan of " + job.project_id + " is already running (wait for it, cancel it, or read it with GET /api/projects/" +
                    job.project_id + "/application/scan)");
    job.scan_id = scan_files::new_scan_id();
    if (opts.budget.empty()) opts.budget = "economy";
    // The clamped limit is stored back, so the job, the record and the journal show the same
    // figure, and the dereference for the record below always finds a value.
    opts.max_cost_usd = cost_limit(opts);
    if (job.dir.empty()) job.dir = scan_files::state_dir(job.project_id);
    // A flag supplied by the caller is kept, which lets the caller cancel through its own copy.
    if (!job.cancel) job.cancel = std::make_shared<std::atomic<bool>>(false);
    rec.id = job.scan_id;
    rec.application_id = job.project_id;
    rec.mode = opts.mode;
    rec.full = opts.full;
    rec.budget = opts.budget;
    rec.max_cost_usd = *opts.max_cost_usd;
    rec.started_at = time::now_rfc3339();
    rec.by = std::move(by);
    rec.resume_of = opts.resume_of;
    rec.estimate = job.estimate;
    rows.push_back({rec, job.cancel});
    // Drops from the front, the oldest: with 21 rows one goes. A running scan would have been
    // refused above, so the rows dropped are finished ones.
    if (rows.size() > kKeptRecordsRegistry) rows.erase(rows.begin(), rows.end() - kKeptRecordsRegistry);
  }
  bus::notify_project(job.project_id, "application_scan", rec.id, {"state", "phase", "progress"});
  try {
    runtime_threads::start_thread("app-scan", [job = std::move(job), opts]() { job_body(job, opts); });
  } catch (const std::exception& e) {
    JobResult r;
    r.outcome.state = Outcome::State::Failed;
    r.outcome.text = std::string("the scan could not start: ") + e.what();
    finish(job, opts, r);
  }
  // A snapshot from admission. Later progress reaches only the registry's row, to be read through
  // scan_record() or scans_of().
  return rec;
}

// The body of the scan's thread. It ends in finish() whether run_job returns or throws: a record
// left "running" would block further scans of the project, and an exception leaving the thread
// would end the process.
void job_body(const ScanJob& job, const Opts& opts) {
  JobResult r;
  try {
    r = run_job(job, opts);
  } catch (...) {
    r = JobResult{};
    r.outcome.state = Outcome::State::Failed;
    r.outcome.text = "the scan stopped unexpectedly (a panic); nothing was saved";
    r.dir = job.dir;
  }
  finish(job, opts, r);
}

// Closes a scan in two places: the record in memory, and an "end" event in the journal, which
// resume_state() falls back on once the memory is gone.
void finish(const ScanJob& job, const Opts& opts, const JobResult& r) {
  const auto& o = r.outcome;
  // Empty when nothing was saved or the answer has no usable id; a Done outcome is then described
  // as having changed nothing.
  std::optional<std::uint64_t> gen = o.saved ? saved_generation(*o.saved) : std::nullopt;
  json::Value note = nullptr, error = nullptr;
  switch (o.state) {
    case Outcome::State::Done:
      note = gen ? "generation " + std::to_string(*gen) + " written" : std::string("nothing changed; the graph is current");
      break;
    case Outcome::State::Cancelled: note = "cancelled: what was analysed is kept, resume picks up from there"; break;
    case Outcome::State::Stopped: note = o.text; break;
    case Outcome::State::Failed: error = o.text; break;
  }
  // If the row has already been dropped this does nothing, and the journal event below is still
  // written.
  update_record(job.project_id, job.scan_id, [&](ScanRecord& rec) {
    rec.state = std::string(state_word(o.state));
    rec.finished_at = time::now_rfc3339();
    if (note.is_string()) rec.note = note.as_string();
    if (error.is_string()) rec.error = error.as_string();
    rec.spend = r.spend;
    rec.warnings = r.warnings;
    // Null counts leave in place those the scan recorded on its way.
    if (!o.counts.is_null()) rec.counts = o.counts;
    rec.generation = gen;
  });
  // resume_state() depends on "state", "job", "opts" and "spend" with its "usd" in this event.
  json::Object end{{"at", time::now_rfc3339()},
                   {"job", job.scan_id},
                   {"event", "end"},
                   {"state", std::string(state_word(o.state))},
                   {"opts", json::to_value(opts)},
                   {"note", note},
                   {"error", error},
                   {"spend", json::to_value(r.spend)},
                   {"counts", o.counts}};
  if (gen) end.push_back("generation", *gen);
  scan_files::append_journal(job.dir, json::Value(std::move(end)));
}

// Copies the rows under the lock so that callers can go through them without it. Oldest first; an
// unknown project gives an empty list.
std::vector<ScanRecord> scans_of(std::string_view project_id) {
  std::vector<ScanRecord> out;
  std::lock_guard lock(registry_mu());
  auto it = registry().find(project_id);
  if (it != registry().end())
    for (const auto& row : it->second) out.push_back(row.record);
  return out;
}

std::optional<ScanRecord> scan_record(std::string_view project_id, std::string_view scan_id) {
  for (auto& r : scans_of(project_id))
    if (r.id == scan_id) return r;
  return std::nullopt;
}

// Only raises the flag. True means a running scan was asked to stop, not that it has: its record
// stays "running" until finish(), and a new start is refused until then. The first match is
// enough, as start() admits one at a time.
bool cancel(std::string_view project_id) {
  std::lock_guard lock(registry_mu());
  auto it = registry().find(project_id);
  if (it == registry().end()) return false;
  for (auto& row : it->second)
    if (row.record.state == "running" && row.cancel) {
      row.cancel->store(true);
      return true;
    }
  return false;
}

// The newest finished scan decides. Memory is searched first, and the journal only when memory
// holds no finished scan, as after a restart.
std::optional<ResumeInfo> resume_state(std::string_view project_id, const fs::path& dir) {
  const auto recs = scans_of(project_id);
  for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
    if (it->state == "running") continue;
    // A newer done or failed scan ends the search, even when an older one was stopped: stopped
    // then done gives nothing to resume.
    if (it->state != "stopped" && it->state != "cancelled") return std::nullopt;
    ResumeInfo info;
    info.opts.mode = it->mode;
    info.opts.full = it->full;
    info.opts.budget = it->budget;
    info.opts.max_cost_usd = it->max_cost_usd;
    info.opts.resume_of = it->resume_of;
    info.id = it->id;
    info.spent_usd = it->spend.usd;
    return info;
  }
  const auto ends = scan_files::scan_history(dir, 1);
  if (ends.empty()) return std::nullopt;
  const auto& e = ends.back();
  const auto* state = e.find("state");
  const auto* job = e.find("job");
  const auto* opts = e.find("opts");
  if (!state || !state->is_string() || (state->as_string() != "stopped" && state->as_string() != "cancelled"))
    return std::nullopt;
  if (!job || !job->is_string() || !opts) return std::nullopt;
  // Options that no longer parse, or that name no mode, make the scan impossible to resume rather
  // than resumed with guesses.
  auto o = json::from_value<Opts>(*opts);
  if (!o || o->mode.empty()) return std::nullopt;
  // The spend starts at 0 and stays there when the event has no "usd".
  ResumeInfo info{std::move(*o), job->as_string(), 0};
  if (const auto* spend = e.find("spend"))
    if (const auto* usd = spend->find("usd")) usd->get_f64(info.spent_usd);
  return info;
}

// Reads the id out of an answer such as `{"generation": {"id": 7}}`, here 7; a missing level or a
// value that is not an integer gives none.
std::optional<std::int64_t> generation_id(const json::Value& answer) {
  const auto* g = answer.find("generation");
  const auto* id = g ? g->find("id") : nullptr;
  std::int64_t n = 0;
  if (id && id->get_i64(n)) return n;
  return std::nullopt;
}

// The pointer is borrowed from `m` and keeps nothing alive, so an owner must outlive its use.
Result<const model::ScanModel*> require_model(const model::ScanModelPtr& m) {
  if (!m) return fail("no model");
  return m.get();
}

// Negative ids are refused before the cast, which would turn -1 into 18446744073709551615.
std::optional<std::uint64_t> saved_generation(const json::Value& answer) {
  const auto g = generation_id(answer);
  if (!g || *g < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*g);
}

}  // namespace rez::driver

REZ_JSON_RECORD(rez::driver::Opts);
