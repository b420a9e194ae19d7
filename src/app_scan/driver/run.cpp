// One scan's phases on the calling thread.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <unordered_set>

#include "app_scan/assemble/assemble.hpp"
#include "app_scan/batches/batches.hpp"
#include "app_scan/driver/analysis.hpp"
#include "app_scan/passes/business.hpp"
#include "app_scan/passes/model_passes.hpp"
#include "app_scan/redact/redact.hpp"
#include "ai/spend/prices.hpp"
#include "app_scan/driver/driver.hpp"
#include "app_scan/driver/preflight.hpp"
#include "app_scan/parsers/parsers.hpp"
#include "app_scan/passes/passes.hpp"
#include "app_scan/structure/structure.hpp"
#include "base/hash/hash.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/parallel/parallel.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "app_scan/links_scan/links_scan.hpp"
#include "zid/tree/tree.hpp"

namespace rez::driver {

void update_record(std::string_view project_id, std::string_view scan_id, const std::function<void(ScanRecord&)>& fn);

namespace {

constexpr std::size_t kMaxWarningsRun = 200;
constexpr std::string_view kNothingChangedRun = "nothing changed since the last scan: no new generation was written";

// What one scan hands to the next of the architecture passes.
struct PassesFile {
  std::vector<passes::Layer> layers;
  std::string layers_by;
  passes::FeatureSet features;
  passes::Business business;  // the domains and the answer's links between two of them, by name
  std::optional<passes::Overview> overview;
  std::vector<passes::TourStep> tour;
  std::string tour_by;
  std::string model;
  static const json::Record<PassesFile>& json_record() {
    using P = PassesFile;
    static const auto r = json::record<P>(
        "Passes", json::field("layers", &P::layers).defaulted(), json::field("layersBy", &P::layers_by).defaulted(),
        json::field("features", &P::features).defaulted(), json::field("business", &P::business).defaulted(),
        json::field("overview", &P::overview).defaulted(), json::field("tour", &P::tour).defaulted(),
        json::field("tourBy", &P::tour_by).defaulted(), json::field("model", &P::model).defaulted());
    return r;
  }
};

// passes.json as scans before this one wrote it: the feature areas and the
// domains as bare lists, the links between domains beside them.
struct OlderPassesFile {
  std::vector<passes::Layer> layers;
  std::string layers_by;
  std::vector<passes::Area> features;
  std::vector<passes::Domain> business;
  std::vector<passes::CrossDomain> cross_domain;
  std::optional<passes::Overview> overview;
  std::vector<passes::TourStep> tour;
  std::string tour_by;
  std::string model;
  static const json::Record<OlderPassesFile>& json_record() {
    using P = OlderPassesFile;
    static const auto r = json::record<P>(
        "OlderPasses", json::field("layers", &P::layers).defaulted(), json::field("layersBy", &P::layers_by).defaulted(),
        json::field("features", &P::features).defaulted(), json::field("business", &P::business).defaulted(),
        json::field("crossDomain", &P::cross_domain).defaulted(), json::field("overview", &P::overview).defaulted(),
        json::field("tour", &P::tour).defaulted(), json::field("tourBy", &P::tour_by).defaulted(),
        json::field("model", &P::model).defaulted());
    return r;
  }
};

PassesFile passes_of_text_run(const std::optional<std::string>& text) {
  auto o = scan_files::object_of_text(text);
  if (o.empty()) return {};
  const json::Value v(std::move(o));
  if (auto r = json::from_value<PassesFile>(v)) return std::move(*r);
  auto older = json::from_value<OlderPassesFile>(v);
  if (!older) return {};
  PassesFile p;
  p.layers = std::move(older->layers);
  p.layers_by = std::move(older->layers_by);
  p.features.areas = std::move(older->features);
  p.business.domains = std::move(older->business);
  p.business.cross_domain = std::move(older->cross_domain);
  p.overview = std::move(older->overview);
  p.tour = std::move(older->tour);
  p.tour_by = std::move(older->tour_by);
  p.model = std::move(older->model);
  return p;
}

// The pass results' members as the passes and the map take them, and back.
json::Value member_list_run(const json::Value& record, std::string_view key) {
  const auto* v = record.find(key);
  return v && v->is_array() ? *v : json::Value(json::Array{});
}
template <class R>
R record_of_run(json::Object o) {
  auto r = json::from_value<R>(json::Value(std::move(o)));
  return r ? std::move(*r) : R{};
}

// The running scan: its job and options, and the parts the phases update.
class ScanRun {
 public:
  ScanRun(const ScanJob& job, const Opts& opts) : job(job), opts(opts), limit(cost_limit(opts)) {}
  const ScanJob& job;
  const Opts& opts;
  const double limit;

  void phase(std::string_view name, std::string note) {
    std::lock_guard lock(phase_mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!phase_name_.empty()) {
      const auto ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - phase_start_).count());
      scan_files::append_journal(job.dir, json::Object{{"at", time::now_rfc3339()},
                                                       {"job", job.scan_id},
                                                       {"event", "phase"},
                                                       {"phase", phase_name_},
                                                       {"ms", ms}});
      update_record(job.project_id, job.scan_id, [&](ScanRecord& r) {
        if (!r.phases.empty()) r.phases.back().ms = ms;
      });
    }
    phase_name_ = std::string(name);
    phase_start_ = now;
    update_record(job.project_id, job.scan_id, [&](ScanRecord& r) {
      r.phase = phase_name_;
      r.phases.push_back({phase_name_, time::now_rfc3339(), 0, note});
    });
  }
  void progress(std::uint64_t done, std::uint64_t total) {
    update_record(job.project_id, job.scan_id, [&](ScanRecord& r) { r.progress = {done, total}; });
  }
  void warn(std::string text) {
    std::lock_guard lock(warn_mu_);
    if (warnings_.size() < kMaxWarningsRun) warnings_.push_back(std::move(text));
  }
  std::vector<std::string> warnings() const {
    std::lock_guard lock(warn_mu_);
    return warnings_;
  }
  ScanSpend spend() const {
    std::lock_guard lock(spend_mu_);
    return spend_;
  }
  ScanSpend pass_spend() const {
    std::lock_guard lock(spend_mu_);
    return pass_spend_;
  }
  bool cancelled() const { return job.cancel && job.cancel->load(); }
  void add_usage(const passes::Usage& u, bool pass) {
    ScanSpend now;
    {
      std::lock_guard lock(spend_mu_);
      spend_.usd += u.usd;
      spend_.input_tokens += u.input_tokens;
      spend_.output_tokens += u.output_tokens;
      spend_.calls += u.calls;
      if (pass) {
        pass_spend_.usd += u.usd;
        pass_spend_.input_tokens += u.input_tokens;
        pass_spend_.output_tokens += u.output_tokens;
        pass_spend_.calls += u.calls;
      }
      now = spend_;
    }
    update_record(job.project_id, job.scan_id, [&](ScanRecord& r) { r.spend = now; });
  }
  // Room for one call of about `cost` USD, or the outcome that stops the scan.
  std::optional<Outcome> reserve(double cost) {
    if (auto stop = may_call()) return stop;
    std::lock_guard lock(spend_mu_);
    const double spent = spend_.usd + opts.spent_before_usd;
    if (spent > 0 || reserved_ > 0) {
      if (spent + reserved_ + cost > limit) {
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "the scan stopped before a call that could take it past its cost limit (%.3f spent, %.3f in "
                      "flight, %.3f for the next call, the limit %.2f USD); resume it with a higher maxCostUsd",
                      spent, reserved_, cost, limit);
        return Outcome{Outcome::State::Stopped, buf, nullptr, std::nullopt, nullptr};
      }
    }
    reserved_ += cost;
    return std::nullopt;
  }
  void release(double cost) {
    std::lock_guard lock(spend_mu_);
    reserved_ = std::max(0.0, reserved_ - cost);
  }
  // No objection, or the outcome that ends the scan before a model call.
  std::optional<Outcome> may_call() const {
    if (cancelled()) return Outcome{Outcome::State::Cancelled, {}, nullptr, std::nullopt, nullptr};
    if (job.spend_gate)
      if (auto why = job.spend_gate())
        return Outcome{Outcome::State::Stopped, *why + "; the scan stopped and can be resumed once there is room",
                       nullptr, std::nullopt, nullptr};
    const double spent = spend().usd + opts.spent_before_usd;
    if (spent >= limit) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.3f of %.2f USD", spend().usd + opts.spent_before_usd, limit);
      return Outcome{Outcome::State::Stopped,
                     std::string("the scan reached its cost limit (") + buf +
                         (opts.spent_before_usd > 0 ? ", with what the scans it resumes spent" : "") +
                         "); resume it with a higher maxCostUsd (above 2 USD the owner confirms it in the window; "
                         "never above 10 USD)",
                     nullptr, std::nullopt, nullptr};
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex phase_mu_, warn_mu_, spend_mu_;
  std::string phase_name_;
  std::chrono::steady_clock::time_point phase_start_;
  std::vector<std::string> warnings_;
  ScanSpend spend_, pass_spend_;
  double reserved_ = 0;
};

Outcome failed_run(std::string text) { return Outcome{Outcome::State::Failed, std::move(text), nullptr, std::nullopt, nullptr}; }
Outcome cancelled_run() { return Outcome{Outcome::State::Cancelled, {}, nullptr, std::nullopt, nullptr}; }

// state.json as this scan found it: its text, where its savedAt value lies
// (saved_at_span_run) and its digest (state_digest_run), each worked out once.
struct StateFound {
  std::optional<std::string> text;
  std::optional<std::pair<std::size_t, std::size_t>> saved_at;
  std::string digest;
};
// The run files as this scan found them: state.json (read once, shared by
// the reading of the rest and the staging of an unchanged scan's state) and
// passes.json whole, and the digests of analysis.json and structures.json as
// they lie on disk (kept up to date as the scan replaces them).
struct RunTexts {
  std::shared_ptr<const StateFound> state = std::make_shared<const StateFound>();
  std::optional<std::string> passes;
  std::string analysis_digest, structures_digest;
};
// The digest of a run file this scan failed to replace: it matches nothing.
constexpr std::string_view kUnwrittenRun = "unwritten";

std::string write_analysis_run(const fs::path& dir, const json::Object& analysis) {
  const std::string text = json::write(json::Value(analysis));
  if (!scan_files::write_text_atomic(dir / "analysis.json", text)) return std::string(kUnwrittenRun);
  return scan_files::run_text_digest(text);
}

// map.json: what the map of a build counted, written when that build changed
// nothing and wrote the very passes it read (so the run files are where a
// rebuild from them lands), with the digests of the run files it was built
// beside. A later scan that finds every file as it was and the run files
// still those may take the counts and report instead of building again. A
// change to what the map or the passes are built from is a new version.
//
// It also keeps each file's stamp as the walk saw it (preflight's
// file_stamp_text, only the settled ones): a file whose stamp is the same
// again was not written since, so its content hash is taken as kept and the
// file is not read. The digest of state.json leaves its savedAt out, so a
// scan that finds every stamp as it was rewrites only the state.
constexpr std::uint64_t kMapSummaryVersion = 2;
struct MapSummaryRun {
  std::uint64_t version = kMapSummaryVersion;
  // The digests of the run files beside it.
  std::string state, passes, structures, analysis;
  // What the build read: every file's content hash by map path, the
  // sources' commits, whether it was a model scan and the model the passes name.
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> stamps;
  std::map<std::string, std::string> commits;
  bool model_scan = false;
  std::string model;
  // What it found: the plan, the counts and the report.
  json::Value plan = json::Object{};
  json::Value counts = json::Object{};
  json::Value report = json::Object{};
  static const json::Record<MapSummaryRun>& json_record() {
    using M = MapSummaryRun;
    static const auto r = json::record<M>(
        "MapSummary", json::field("version", &M::version), json::field("state", &M::state),
        json::field("passes", &M::passes), json::field("structures", &M::structures),
        json::field("analysis", &M::analysis), json::field("files", &M::files),
        json::field("stamps", &M::stamps).defaulted(), json::field("commits", &M::commits),
        json::field("modelScan", &M::model_scan), json::field("model", &M::model), json::field("plan", &M::plan),
        json::field("counts", &M::counts), json::field("report", &M::report));
    return r;
  }
};

// Where state.json's savedAt value lies in its text: the member follows the
// symbols' array and holds an RFC 3339 time, which needs no escape. None
// when the text is not of that shape.
std::optional<std::pair<std::size_t, std::size_t>> saved_at_span_run(std::string_view text) {
  constexpr std::string_view key = "],\"savedAt\":\"";
  const auto at = text.find(key);
  if (at == std::string_view::npos || text.find(key, at + 1) != std::string_view::npos) return std::nullopt;
  const auto from = at + key.size();
  const auto to = text.find('"', from);
  if (to == std::string_view::npos || text.compare(to, 15, "\",\"generation\":") != 0) return std::nullopt;
  for (std::size_t i = from; i < to; ++i)
    if (text[i] == '\\') return std::nullopt;
  return std::pair{from, to};
}

// The digest map.json keeps of state.json: of its text without the savedAt
// value (which every scan renews), or of the whole text when that cannot
// be found. The two parts around the value are hashed in turn, as the text
// without it would be, without being put together.
std::string state_digest_of_run(const std::optional<std::string>& text,
                                const std::optional<std::pair<std::size_t, std::size_t>>& span) {
  if (!text || !span) return scan_files::run_text_digest(text);
  hash::Hasher h;
  h.write_bytes(std::string_view(*text).substr(0, span->first));
  h.write_bytes(std::string_view(*text).substr(span->second));
  char buf[17];
  return std::string(hash::to_hex16(h.finish(), buf));
}
std::string state_digest_run(const std::optional<std::string>& text) {
  return state_digest_of_run(text, text ? saved_at_span_run(*text) : std::nullopt);
}
StateFound state_found_run(std::optional<std::string> text) {
  StateFound f;
  if (text) f.saved_at = saved_at_span_run(*text);
  f.digest = state_digest_of_run(text, f.saved_at);
  f.text = std::move(text);
  return f;
}

// map.json's summary when it belongs to the run files as found; none otherwise.
std::optional<MapSummaryRun> resting_summary_run(MapSummaryRun summary, const RunTexts& texts) {
  if (!texts.state->text || !texts.passes) return std::nullopt;
  std::optional<MapSummaryRun> m = std::move(summary);
  if (m->version != kMapSummaryVersion || !m->counts.is_object() || !m->report.is_object() ||
      !m->plan.is_object())
    return std::nullopt;
  if (m->state != texts.state->digest || m->passes != scan_files::run_text_digest(texts.passes) ||
      m->structures != texts.structures_digest || m->analysis != texts.analysis_digest)
    return std::nullopt;
  return std::move(*m);
}

// state.json's text with another savedAt: the member follows the symbols'
// array and holds an RFC 3339 time, which needs no escape. None when the
// text is not of that shape.
std::optional<std::string> with_saved_at_run(const std::string& text, std::string_view saved_at,
                                             const std::optional<std::pair<std::size_t, std::size_t>>& span) {
  if (!span) return std::nullopt;
  const auto [from, to] = *span;
  std::string out;
  out.reserve(text.size() + saved_at.size());
  out.append(text, 0, from).append(saved_at).append(text, to, std::string::npos);
  return out;
}

// The settled stamps of the walked files the map was built from, by map path.
template <class Paths>
std::map<std::string, std::string> settled_stamps_run(const std::vector<ScanFileEntry>& files, const Paths& built) {
  std::map<std::string, std::string> out;
  for (const auto& f : files)  // in map path order
    if (!f.stamp.empty() && built.contains(f.map_path)) out.emplace_hint(out.end(), f.map_path, f.stamp);
  return out;
}

// Whether those are the stamps map.json keeps.
bool stamps_kept_run(const std::vector<ScanFileEntry>& files, const MapSummaryRun& m) {
  auto kept = m.stamps.begin();
  for (const auto& f : files) {
    if (f.stamp.empty() || !m.files.contains(f.map_path)) continue;
    if (kept == m.stamps.end() || kept->first != f.map_path || kept->second != f.stamp) return false;
    ++kept;
  }
  return kept == m.stamps.end();
}

Outcome unchanged_outcome_run(const MapSummaryRun& summary, std::size_t files);

// state.json staged with a new savedAt, and the digest of the text it came from.
struct StagedState {
  scan_files::StagedRunFiles files;
  std::string digest;
};

// The end of a scan that found nothing changed beside run files a build
// left at rest: the phases pass as a rebuild's would, the warning is the
// same, state.json takes its new savedAt, passes.json already holds what a
// rebuild writes, and the counts and report are the last build's.
Outcome reuse_unchanged_run(ScanRun& run, const RunTexts& texts, const MapSummaryRun& summary, std::size_t files,
                            const std::vector<ScanFileEntry>& walked,
                            std::future<std::optional<StagedState>>& staged_later) {
  const ScanJob& job = run.job;
  run.phase("plan", "");
  update_record(job.project_id, job.scan_id, [&](ScanRecord& r) { r.plan = summary.plan; });
  scan_files::append_journal(job.dir, json::Object{{"at", time::now_rfc3339()},
                                                   {"job", job.scan_id},
                                                   {"event", "plan"},
                                                   {"plan", summary.plan}});
  run.phase("batches", "0 batches");
  run.phase("assemble", "");
  run.phase("layers", "kept or by folder");
  run.phase("features", "");
  run.phase("business", "");
  run.phase("tour", "");
  if (run.cancelled()) return cancelled_run();
  run.phase("save", "");
  run.warn(std::string(kNothingChangedRun));
  const bool restamp = !stamps_kept_run(walked, summary);
  // The state staged while the sources were walked (its new savedAt put in
  // place of the old one, which leaves its digest as it was) is put in place;
  // the summary, when its stamps moved, follows it.
  // Only a state staged from the text this scan found serves.
  std::optional<StagedState> staged = staged_later.valid() ? staged_later.get() : std::nullopt;
  if (staged && staged->digest != summary.state) staged.reset();
  if (staged) {
    std::size_t renamed = 0;
    if (auto w = staged->files.put(&renamed); !w && renamed == 0) return failed_run(w.error().message);
    if (restamp) {
      MapSummaryRun next = summary;
      next.stamps = settled_stamps_run(walked, summary.files);
      (void)scan_files::write_text_atomic(job.dir / "map.json", json::to_json(next));
    }
    return unchanged_outcome_run(summary, files);
  }
  const std::string saved_at = time::now_rfc3339();
  std::optional<std::string> state_text = with_saved_at_run(*texts.state->text, saved_at, texts.state->saved_at);
  const bool from_text = state_text.has_value();
  if (!state_text) {
    scan_files::ScanState state = scan_files::state_of_text(texts.state->text);
    state.saved_at = saved_at;
    state_text = json::to_json(state);
  }
  // The summary follows the state it belongs to; both reach the disk in one
  // flush. Only the state's failure ends the scan. A summary that would say
  // what it says is left as it is.
  // The new savedAt put in place of the old one leaves the digest as it was.
  const std::string state_digest = from_text ? summary.state : state_digest_run(state_text);
  std::string next_text;
  if (state_digest != summary.state || restamp) {
    MapSummaryRun next = summary;
    next.state = state_digest;
    next.stamps = settled_stamps_run(walked, summary.files);
    next_text = json::to_json(next);
  }
  const scan_files::RunFileText both[] = {{job.dir / "state.json", *state_text}, {job.dir / "map.json", next_text}};
  const std::span<const scan_files::RunFileText> to_write(both, next_text.empty() ? 1 : 2);
  std::size_t renamed = 0;
  if (auto w = scan_files::write_texts_atomic(to_write, &renamed); !w && renamed == 0)
    return failed_run(w.error().message);
  return unchanged_outcome_run(summary, files);
}

// The outcome of an unchanged scan: the counts and report of the build it
// rests on.
Outcome unchanged_outcome_run(const MapSummaryRun& summary, std::size_t files) {
  json::Object counts;
  for (const char* key : {"files", "nodes", "edges", "layers", "tourSteps", "domains", "features", "analysed"}) {
    if (std::string_view(key) == "files")
      counts.push_back(key, files);
    else if (std::string_view(key) == "analysed")
      counts.push_back(key, std::uint64_t{0});
    else if (const json::Value* v = summary.counts.find(key))
      counts.push_back(key, *v);
  }
  return Outcome{Outcome::State::Done, {}, json::Value(std::move(counts)), std::nullopt, summary.report};
}

// Whether every file reads as the resting build read it: the same files,
// each with the same content hash, the same commits and the same kind of
// scan. Only read and hashed; the structure step's progress and cancel
// checks as the full step has them. None: the scan goes on the full way.
std::optional<Outcome> unchanged_scan_run(ScanRun& run, const Preflight& pre,
                                          const std::map<std::string, std::string>& commits, const RunTexts& texts,
                                          const MapSummaryRun& m, bool model_scan,
                                          std::future<std::optional<StagedState>>& staged) {
  const ScanJob& job = run.job;
  const Opts& opts = run.opts;
  if (opts.full || opts.rerun_passes || !job.tree_root.empty() || m.model_scan != model_scan || commits != m.commits)
    return std::nullopt;
  if (job.model && job.model->model_id() != m.model) return std::nullopt;
  const std::size_t n = pre.files.size();
  if (n < m.files.size()) return std::nullopt;
  // The walked files and map.json's lists, all in map path order, are
  // gone through together: a file whose settled stamp is the one the
  // resting build saw was not written since, so its content hash is the one
  // kept; every other file is read and hashed.
  struct Look {
    std::size_t file;
    const std::string* kept;  // the content hash map.json holds for it, or none
  };
  std::vector<Look> to_read;
  std::size_t unreadable = 0, same = 0;
  {
    auto held = m.files.begin();
    auto stamp = m.stamps.begin();
    for (std::size_t i = 0; i < n; ++i) {
      const ScanFileEntry& f = pre.files[i];
      while (held != m.files.end() && held->first < f.map_path) ++held;
      while (stamp != m.stamps.end() && stamp->first < f.map_path) ++stamp;
      const std::string* kept = held != m.files.end() && held->first == f.map_path ? &held->second : nullptr;
      if (kept && !f.stamp.empty() && stamp != m.stamps.end() && stamp->first == f.map_path && stamp->second == f.stamp) {
        ++same;
        continue;
      }
      to_read.push_back({i, kept});
    }
  }
  constexpr std::size_t kBlock = 2000;
  std::vector<std::optional<std::string>> hashes;
  for (std::size_t from = 0; from < to_read.size(); from += kBlock) {
    run.progress(same + from, n);
    if (run.cancelled()) return cancelled_run();
    const std::size_t count = std::min(kBlock, to_read.size() - from);
    hashes.assign(count, std::nullopt);
    parallel::for_each_index(count, [&](std::size_t i) {
      if (run.cancelled()) return;
      if (auto bytes = scan_files::read_source_file(pre.sources, pre.files[to_read[from + i].file].abs))
        hashes[i] = scan_files::sha256_hex(text::lossy_utf8(*bytes));
    });
    if (run.cancelled()) return cancelled_run();
    for (std::size_t i = 0; i < count; ++i) {
      if (!hashes[i]) {
        ++unreadable;
        continue;
      }
      const std::string* kept = to_read[from + i].kept;
      if (!kept || *kept != *hashes[i]) return std::nullopt;
      ++same;
    }
  }
  if (same != m.files.size()) return std::nullopt;
  run.progress(n, n);
  if (unreadable)
    run.warn(std::to_string(unreadable) + " files could not be read inside the sources (gone, grown, or a link out): left out");
  return reuse_unchanged_run(run, texts, m, same, pre.files, staged);
}

std::optional<tree::Language> import_language_run(const std::string& lang) {
  for (auto l : tree::kLanguages)
    if (text::ascii_lower(tree::language_name(l)) == lang) return l;
  return std::nullopt;
}

std::string file_part_run(const std::string& id) {
  const auto a = id.find(':');
  if (a == std::string::npos) return {};
  const auto b = id.find(':', a + 1);
  return b == std::string::npos ? std::string() : id.substr(a + 1, b - a - 1);
}

// What the map takes of a file's parsed record: its items become sub-item
// nodes, its edges the references between them, the name it declares its
// title, its category its node type, and the files it names links written
// from its own folder (the map joins them to that folder as they are, so a
// file outside the folder cannot be named that way and is left out).
assemble::Parsed map_parsed_run(std::string_view rel_path, parsers::ParsedFile pf) {
  assemble::Parsed p;
  p.summary = std::move(pf.summary);
  p.title = std::move(pf.declared_name);
  p.node_type = std::move(pf.category);
  p.format = std::move(pf.parser);
  p.items.reserve(pf.items.size());
  for (auto& it : pf.items) {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> lines;
    if (it.lines) lines = std::pair<std::uint64_t, std::uint64_t>{it.lines->first, it.lines->second};
    p.items.push_back({std::move(it.id), std::move(it.name), std::move(it.kind), std::move(it.description),
                       std::move(it.tags), lines});
  }
  p.refs.reserve(pf.edges.size());
  for (auto& e : pf.edges) p.refs.push_back({std::move(e.to), std::move(e.from), std::move(e.relation)});
  const auto slash = rel_path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash + 1);
  for (auto& r : pf.references)
    if (r.size() > folder.size() && r.starts_with(folder)) p.links.push_back(r.substr(folder.size()));
  return p;
}

// The plan object of the record and the journal.
json::Value plan_json_run(const scan_files::ChangePlan& plan, std::size_t to_analyse, bool rerun_arch,
                          bool rerun_tour, bool first) {
  return json::Object{{"action", scan_files::plan_action_name(plan.action)},
                      {"reason", plan.reason},
                      {"newFiles", plan.new_files.size()},
                      {"deletedFiles", plan.deleted_files.size()},
                      {"structuralFiles", plan.structural_files.size()},
                      {"cosmeticFiles", plan.cosmetic_files.size()},
                      {"unchanged", plan.unchanged},
                      {"toAnalyse", to_analyse},
                      {"rerunArchitecture", rerun_arch},
                      {"rerunTour", rerun_tour},
                      {"first", first}};
}

// Whether layers kept by the next build stay as they are: each holds only
// file nodes of the map and is not empty, and every file node is in one,
// so keeping them drops nothing and places nothing. No layers stay none
// only when the map has no file node and they are the folders' own.
bool layers_kept_whole_run(const std::vector<passes::Layer>& layers, std::string_view layers_by,
                           const std::vector<assemble::MapNode>& nodes) {
  std::unordered_set<std::string_view> files;
  for (const auto& n : nodes)
    if (assemble::is_file_node(n)) files.insert(n.id);
  if (layers.empty()) return files.empty() && layers_by == "deterministic";
  std::unordered_set<std::string_view> placed;
  for (const auto& l : layers) {
    if (l.node_ids.empty()) return false;
    for (const auto& id : l.node_ids) {
      if (!files.contains(id)) return false;
      placed.insert(id);
    }
  }
  return placed.size() == files.size();
}

// Whether the next build keeps the tour as it is: every step names nodes,
// all of them nodes of the map.
bool tour_kept_whole_run(const std::vector<passes::TourStep>& tour, const std::set<std::string>& node_ids) {
  return std::all_of(tour.begin(), tour.end(), [&](const passes::TourStep& s) {
    return !s.node_ids.empty() &&
           std::all_of(s.node_ids.begin(), s.node_ids.end(), [&](const std::string& id) { return node_ids.contains(id); });
  });
}

Outcome run(ScanRun& run) {
  const ScanJob& job = run.job;
  const Opts& opts = run.opts;
  const bool model_scan = opts.mode == "light";

  // 1. What the last scan left, read on a thread of its own while the
  // preflight walks the sources. The run files' bytes are kept as they lie
  // beside what they say: a scan that finds nothing changed beside the run
  // files a build left at rest hands them on as they are, and never needs
  // to read them whole (unchanged_scan_run).
  struct Left {
    RunTexts texts;
    std::optional<std::string> analysis, structures;
    std::optional<MapSummaryRun> summary;
  };
  // An unchanged scan's one write, state.json with a new savedAt, made while
  // the sources are walked when a summary lies beside the state: put in place
  // only when the scan ends as unchanged, else dropped unput.
  // The state, the largest run file beside the structure cache, is read and
  // digested once, on a thread of its own, for the staging and for the
  // reading of the rest.
  const std::shared_future<std::shared_ptr<const StateFound>> state_later =
      std::async(std::launch::async, [dir = job.dir] {
        return std::make_shared<const StateFound>(state_found_run(scan_files::read_run_text(dir / "state.json")));
      }).share();
  std::future<std::optional<StagedState>> staged_later;
  if (!opts.full && !opts.rerun_passes && job.tree_root.empty() && fs::exists(job.dir / "map.json"))
    staged_later = std::async(std::launch::async, [state_later, dir = job.dir]() -> std::optional<StagedState> {
      const auto found = state_later.get();
      if (!found->text) return std::nullopt;
      const auto next = with_saved_at_run(*found->text, time::now_rfc3339(), found->saved_at);
      if (!next) return std::nullopt;
      const scan_files::RunFileText one[] = {{dir / "state.json", *next}};
      auto staged = scan_files::StagedRunFiles::stage(one);
      if (!staged) return std::nullopt;
      return StagedState{std::move(*staged), found->digest};
    });
  auto left_later = std::async(std::launch::async, [state_later, dir = job.dir] {
    Left l;
    // The structure cache is read and digested beside the rest and
    // map.json's reading.
    auto structures_later = std::async(std::launch::async, [&] {
      l.structures = scan_files::read_run_text(dir / "structures.json");
      l.texts.structures_digest = scan_files::run_text_digest(l.structures);
    });
    l.texts.passes = scan_files::read_run_text(dir / "passes.json");
    l.analysis = scan_files::read_run_text(dir / "analysis.json");
    l.texts.analysis_digest = scan_files::run_text_digest(l.analysis);
    std::optional<MapSummaryRun> summary;
    if (auto text = scan_files::read_run_text(dir / "map.json"))
      if (auto m = json::read<MapSummaryRun>(*text)) summary = std::move(*m);
    structures_later.get();
    l.texts.state = state_later.get();
    if (summary) l.summary = resting_summary_run(std::move(*summary), l.texts);
    return l;
  });
  // 2. Preflight.
  run.phase("preflight", "");
  Preflight pre = preflight(job.sources);
  Left left = left_later.get();
  RunTexts& texts = left.texts;
  if (pre.sources.empty())
    return failed_run("none of the application's sources can be read (missing, or refused by the folder rule)");
  if (pre.warning) {
    run.warn(*pre.warning);
    if (model_scan && pre.refuse_model_scan) return failed_run(*pre.warning);
  }
  std::map<std::string, std::string> commits;
  for (const auto& s : pre.sources)
    if (s.commit) commits[s.root.string()] = *s.commit;
  const json::Value pre_counts = pre.counts();
  update_record(job.project_id, job.scan_id, [&](ScanRecord& r) { r.counts = pre_counts; });

  // 3. Structure.
  const std::size_t n = pre.files.size();
  run.phase("structure", std::to_string(n) + " files");
  if (left.summary)
    if (auto done = unchanged_scan_run(run, pre, commits, texts, *left.summary, model_scan, staged_later))
      return *done;
  // A state staged for an unchanged scan is not wanted: its temporary goes
  // before anything else writes the state.
  if (staged_later.valid()) staged_later.get();
  // What the run files say, read whole.
  scan_files::ScanState state = scan_files::state_of_text(texts.state->text);
  if (state.version != 1) state = scan_files::ScanState{.version = 1};
  json::Object analysis = analyses_of_text(left.analysis);
  PassesFile stored = passes_of_text_run(texts.passes);
  scan_files::StructCache cache = scan_files::structures_of_text(left.structures);
  left.analysis.reset();
  left.structures.reset();
  texts.state.reset();
  std::map<std::string, scan_files::Fingerprint> prints;
  scan_files::StructCache fresh;
  std::vector<std::string> packages;
  std::string description, readme;
  bool have_readme = false;
  std::map<std::string, assemble::Parsed> parsed;
  std::size_t unreadable = 0;
  std::vector<const ScanFileEntry*> read_files;
  // Each file is read, hashed and described on its own (spread over a few
  // threads, a block at a time, so progress and cancel are seen between
  // blocks); what the scan gathers from them is taken in the files' order.
  // A block is large, since every block waits for its slowest thread; a
  // file's text is kept past its job only where the gathering reads it
  // (package.json, the readme), so a block holds little more than the
  // structures. A cancelled scan's jobs read nothing more.
  struct FileRead {
    bool ok = false;
    bool described = false;  // the structure was worked out again, not taken from the cache
    std::string text, hash;
    std::optional<structure::FileStructure> st;
    std::optional<parsers::ParsedFile> pf;
    scan_files::Fingerprint print;
  };
  const auto text_gathered = [](const ScanFileEntry& f) {
    return f.rel_path == "package.json" || text::ascii_lower(f.rel_path) == "readme.md";
  };
  constexpr std::size_t kBlock = 2000;
  std::vector<FileRead> reads;
  bool structures_changed = false;
  for (std::size_t from = 0; from < n; from += kBlock) {
    run.progress(from, n);
    if (run.cancelled()) return cancelled_run();
    const std::size_t count = std::min(kBlock, n - from);
    reads.assign(count, FileRead{});
    parallel::for_each_index(count, [&](std::size_t i) {
      const auto& f = pre.files[from + i];
      FileRead& r = reads[i];
      if (run.cancelled()) return;
      auto bytes = scan_files::read_source_file(pre.sources, f.abs);
      if (!bytes) return;
      r.ok = true;
      r.text = text::lossy_utf8(*bytes);
      r.hash = scan_files::sha256_hex(r.text);
      if (auto it = cache.files.find(f.map_path); it != cache.files.end() && it->second.hash == r.hash) {
        r.st = std::move(it->second.structure);  // each entry is read once
      } else {
        r.st = structure::file_structure(f.rel_path, r.text);
        // A file of no structure that the cache never held leaves it as it was.
        r.described = it != cache.files.end() || r.st.has_value();
      }
      r.print = scan_files::print_with_hash(r.hash, r.st);
      // The structure parsers describe the file; their dependencies feed the
      // framework detection, their record the file's node and its sub-items.
      if (!f.lang.empty()) r.pf = parsers::parse_file(f.rel_path, r.text);
      if (!text_gathered(f)) std::string().swap(r.text);
    });
    if (run.cancelled()) return cancelled_run();
    for (std::size_t i = 0; i < count; ++i) {
      const auto& f = pre.files[from + i];
      FileRead& r = reads[i];
      if (!r.ok) {
        ++unreadable;
        continue;
      }
      const std::string& text = r.text;
      structures_changed = structures_changed || r.described;
      prints[f.map_path] = std::move(r.print);
      if (r.st) fresh.files[f.map_path] = {std::move(r.hash), std::move(*r.st)};
      read_files.push_back(&f);
      if (r.pf) {
        parsers::ParsedFile& pf = *r.pf;
        packages.insert(packages.end(), pf.dependencies.begin(), pf.dependencies.end());
        if (f.rel_path == "package.json")
          if (auto v = json::parse(text); v && v->is_object())
            if (const auto* d = v->find("description"); d && d->is_string()) description = d->as_string();
        if (!pf.parser.empty()) parsed[f.map_path] = map_parsed_run(parsers::normalise_path(f.rel_path), std::move(pf));
      }
      if (!have_readme && text::ascii_lower(f.rel_path) == "readme.md") {
        readme = std::string(text::truncate_chars(text, 8000));
        have_readme = true;
      }
    }
  }
  run.progress(n, n);
  // The cache is written again only when it would say something new: every
  // entry taken from it unchanged and none gone means the same file.
  // Its write reaches the disk on a thread of its own while the scan goes on;
  // it is waited for before the state that follows it is written.
  std::future<std::string> structures_written;
  if (structures_changed || fresh.files.size() != cache.files.size())
    structures_written = std::async(std::launch::async, [path = job.dir / "structures.json", text = json::to_json(fresh)] {
      const bool written = static_cast<bool>(scan_files::write_text_atomic(path, text));
      return written ? scan_files::run_text_digest(text) : std::string(kUnwrittenRun);
    });
  const auto structures_done = [&] {
    if (structures_written.valid()) texts.structures_digest = structures_written.get();
  };
  if (unreadable)
    run.warn(std::to_string(unreadable) + " files could not be read inside the sources (gone, grown, or a link out): left out");
  if (description.empty() && !readme.empty()) {
    const auto para = readme.find("\n\n");
    description = std::string(text::truncate_chars(readme.substr(0, para), 400));
  }
  const auto frameworks = detect_frameworks(packages, pre.files);

  // Imports resolved source by source (worked out once the plan shows the
  // map or the batches need them). Each file's are worked out on its own,
  // in slices on a few threads, and gathered in the files' order.
  const auto resolve_imports = [&] {
    std::map<std::string, std::vector<std::string>> imports;
    std::vector<std::unordered_set<std::string>> rel_by_source(pre.sources.size());
    for (auto& rels : rel_by_source) rels.reserve(read_files.size());
    for (const auto* f : read_files) rel_by_source[f->source].insert(f->rel_path);
    const auto targets_of = [&](const ScanFileEntry* f) {
      std::vector<std::string> targets;
      auto it = fresh.files.find(f->map_path);
      if (it == fresh.files.end()) return targets;
      const auto lang = import_language_run(it->second.structure.lang);
      if (!lang) return targets;
      const auto& rels = rel_by_source[f->source];
      auto exists = [&](const fs::path& p) { return rels.contains(tree::normalize_path(p).generic_string()); };
      const std::string& src_name = pre.sources[f->source].name;
      for (const auto& spec : it->second.structure.imports) {
        auto t = tree::resolve_import(*lang, f->rel_path, spec, exists);
        const bool js_like = *lang == tree::Language::TypeScript || *lang == tree::Language::Tsx ||
                             *lang == tree::Language::JavaScript;
        if (!t && js_like && (spec.starts_with("@/") || spec.starts_with("~/"))) {
          const auto depth = std::count(f->rel_path.begin(), f->rel_path.end(), '/');
          std::string up;
          for (long i = 0; i < depth; ++i) up += "../";
          if (up.empty()) up = "./";
          t = tree::resolve_import(*lang, f->rel_path, up + "src/" + spec.substr(2), exists);
        }
        if (!t) continue;
        std::string rel = tree::normalize_path(*t).generic_string();
        std::replace(rel.begin(), rel.end(), '\\', '/');
        if (rel == f->rel_path) continue;
        std::string mp = src_name.empty() ? rel : src_name + "/" + rel;
        if (std::find(targets.begin(), targets.end(), mp) == targets.end()) targets.push_back(std::move(mp));
      }
      return targets;
    };
    constexpr std::size_t kSlice = 128;
    std::vector<std::vector<std::string>> found(read_files.size());
    parallel::for_each_index((read_files.size() + kSlice - 1) / kSlice, [&](std::size_t k) {
      for (std::size_t i = k * kSlice; i < std::min(read_files.size(), (k + 1) * kSlice); ++i)
        found[i] = targets_of(read_files[i]);
    });
    for (std::size_t i = 0; i < read_files.size(); ++i)
      if (!found[i].empty()) imports[read_files[i]->map_path] = std::move(found[i]);
    return imports;
  };

  // 4. Plan.
  run.phase("plan", "");
  const bool first = state.prints.empty();
  const auto plan_a = scan_files::classify_changes(state.prints, prints);
  const auto plan_b = scan_files::classify_changes(state.arch_prints, prints);
  bool rekeyed = false;
  {
    const std::set<std::string> cosmetic(plan_a.cosmetic_files.begin(), plan_a.cosmetic_files.end());
    json::Object kept;
    for (auto& [path, entry] : analysis) {
      auto p = prints.find(path);
      if (p == prints.end()) continue;
      const auto* h = entry.find("contentHash");
      const std::string old_hash = h && h->is_string() ? h->as_string() : std::string();
      if (old_hash == p->second.content_hash) {
        kept.push_back(path, std::move(entry));
        continue;
      }
      auto sp = state.prints.find(path);
      if (cosmetic.contains(path) && sp != state.prints.end() && old_hash == sp->second.content_hash &&
          entry.is_object()) {
        entry.as_object().set("contentHash", p->second.content_hash);
        entry.as_object().set("printHash", print_hash(p->second));
        kept.push_back(path, std::move(entry));
        rekeyed = true;
      }
    }
    analysis = std::move(kept);
  }
  if (rekeyed) texts.analysis_digest = write_analysis_run(job.dir, analysis);
  std::vector<const ScanFileEntry*> to_analyse;
  if (model_scan)
    for (const auto* f : read_files)
      if (f->lang != "env" && (opts.full || !analysis.contains(f->map_path))) to_analyse.push_back(f);
  bool rerun_arch = false, rerun_tour = false;
  if (model_scan) {
    rerun_arch = opts.full || first || opts.rerun_passes || state.arch_prints.empty() || plan_b.rerun_architecture ||
                 stored.layers_by != "model";
    rerun_tour = rerun_arch || plan_b.rerun_tour || stored.tour_by != "model";
  }
  const json::Value plan_obj = plan_json_run(plan_a, to_analyse.size(), rerun_arch, rerun_tour, first);
  update_record(job.project_id, job.scan_id, [&](ScanRecord& r) { r.plan = plan_obj; });
  scan_files::append_journal(job.dir, json::Object{{"at", time::now_rfc3339()},
                                                   {"job", job.scan_id},
                                                   {"event", "plan"},
                                                   {"plan", plan_obj}});

  std::map<std::string, std::vector<std::string>> imports = resolve_imports();

  // 5. Batches.
  std::vector<batches::Batch> plan;
  if (!to_analyse.empty()) {
    std::vector<std::string> code, other;
    for (const auto* f : to_analyse) (f->category == "code" || f->category == "script" ? code : other).push_back(f->map_path);
    batches::PathMap exports;
    for (const auto& [path, c] : fresh.files) exports[path] = c.structure.exports;
    plan = batches::plan(std::move(code), std::move(other), imports, exports);
  }
  run.phase("batches", std::to_string(plan.size()) + " batches");

  // 6. Analysis, by up to five workers over one queue.
  std::map<std::string, const ScanFileEntry*> by_path;
  for (const auto* f : read_files) by_path[f->map_path] = f;
  auto read_app_file = [&](const std::string& path) -> std::optional<std::string> {
    auto it = by_path.find(path);
    if (it == by_path.end() || it->second->lang == "env") return std::nullopt;
    auto bytes = scan_files::read_source_file(pre.sources, it->second->abs);
    if (!bytes) return std::nullopt;
    return text::lossy_utf8(*bytes);
  };
  if (!plan.empty()) {
    run.phase("analysis", std::to_string(to_analyse.size()) + " files in " + std::to_string(plan.size()) + " batches");
    if (!job.model) return failed_run("a model scan without a model");
    std::map<std::string, structure::FileStructure> structures;
    for (const auto& [path, c] : fresh.files) structures[path] = c.structure;
    std::map<std::string, std::string> categories;
    for (const auto* f : read_files) categories[f->map_path] = f->category;
    std::map<std::string, std::uint64_t> sizes;
    for (const auto* f : read_files) sizes[f->map_path] = f->size;
    const auto prices = spend::load_prices();
    std::pair<double, double> price{0, 0};
    if (auto p = spend::price_for_model(prices, job.model->model_id())) {
      price = {p->input, p->output};
    } else {
      for (const auto& [_, row] : prices) price = {std::max(price.first, row.input), std::max(price.second, row.output)};
    }
    std::mutex queue_mu, cache_mu, slot_mu;
    std::size_t next = 0, done = 0;
    std::optional<Outcome> slot;
    auto worker = [&] {
      while (true) {
        const batches::Batch* b = nullptr;
        {
          std::lock_guard lock(slot_mu);
          if (slot) return;
        }
        {
          std::lock_guard lock(queue_mu);
          if (next >= plan.size()) return;
          b = &plan[next++];
        }
        std::uint64_t bytes = 0;
        for (const auto& f : b->files) bytes += sizes[f];
        const double in_tokens = static_cast<double>(bytes) / 3 + 4000;
        const double out_tokens = 2.0 * static_cast<double>(std::min<std::uint64_t>(16000, 350 * b->files.size() + 800));
        const double cost = (2 * in_tokens * price.first + out_tokens * price.second) / 1'000'000;
        if (auto stop = run.reserve(cost)) {
          std::lock_guard lock(slot_mu);
          if (!slot) slot = std::move(stop);
          return;
        }
        AnalysisInput ai;
        ai.batch = b;
        ai.structures = &structures;
        ai.imports = &imports;
        ai.prints = &prints;
        ai.categories = &categories;
        ai.read = read_app_file;
        ai.model = job.model.get();
        ai.meter = {job.scan_id, job.project_id};
        ai.warn = [&](std::string w) { run.warn(std::move(w)); };
        ai.may_call_again = [&] { return !run.may_call(); };
        auto result = file_analysis_pass(ai);
        run.release(cost);
        run.add_usage(result.usage, false);
        if (!result.failure.empty()) {
          run.warn("batch " + std::to_string(b->number) + " (" + std::to_string(b->files.size()) + " files): " +
                   result.failure + "; its files keep a summary from their structure");
        } else {
          std::lock_guard lock(cache_mu);
          for (auto& [path, rec] : result.records) analysis.set(path, std::move(rec));
          texts.analysis_digest = write_analysis_run(job.dir, analysis);
        }
        std::size_t now_done;
        {
          std::lock_guard lock(queue_mu);
          now_done = ++done;
        }
        run.progress(now_done, plan.size());
      }
    };
    // At most five model calls at once, fewer when there are fewer batches;
    // a worker that fails fails the scan once the others have ended.
    parallel::workers(std::min<std::size_t>(plan.size(), 5), worker);
    if (slot) return *slot;
  }

  // Whether the next scan of a model that finds every file as this one read
  // it has nothing to analyse: every file it would send has its analysis,
  // and every analysis holds the content hash of its file, so the next
  // scan's pruning keeps each of them.
  const bool analyses_rest = [&] {
    if (!model_scan) return true;
    const auto hash_of = [&](const std::string& path, const json::Value& entry) {
      const auto p = prints.find(path);
      const json::Value* h = entry.find("contentHash");
      return p != prints.end() && h && h->is_string() && h->as_string() == p->second.content_hash;
    };
    for (const auto& [path, entry] : analysis)
      if (!hash_of(path, entry)) return false;
    return std::all_of(read_files.begin(), read_files.end(),
                       [&](const ScanFileEntry* f) { return f->lang == "env" || analysis.contains(f->map_path); });
  }();

  // 7. Assemble.
  run.phase("assemble", "");
  assemble::Input in;
  for (const auto* f : read_files) {
    const auto slash = f->rel_path.rfind('/');
    in.files.push_back({f->map_path, slash == std::string::npos ? f->rel_path : f->rel_path.substr(slash + 1),
                        f->category == "code" || f->category == "script" ? std::optional<std::string>(f->lang)
                                                                         : std::optional<std::string>(),
                        f->category, f->source});
  }
  for (const auto& s : pre.sources) in.sources.push_back(s.name.empty() ? std::nullopt : std::optional(s.name));
  // What the map is built from is handed over, not copied: nothing after it reads these again.
  for (auto& [path, c] : fresh.files) in.structures.emplace_hint(in.structures.end(), path, std::move(c.structure));
  in.imports = std::move(imports);
  in.parsed = std::move(parsed);
  for (auto& [path, a] : analysis) in.analyses[path] = std::move(a);
  if (!state.symbols.empty()) {
    std::map<std::string, std::vector<std::string>> prev;
    for (const auto& id : state.symbols) prev[file_part_run(id)].push_back(id);
    in.previous_symbols = std::move(prev);
  }
  in.still_declared = [&](const std::string& path, const std::string& name) {
    auto t = read_app_file(path);
    if (!t) return false;
    auto st = structure::file_structure(by_path.at(path)->rel_path, *t);
    if (!st) return false;
    return std::any_of(st->symbols.begin(), st->symbols.end(),
                       [&](const structure::Sym& s) { return s.name == name && structure::is_significant(s); });
  };
  auto map = assemble::build_map(in);
  const bool built_once = map.report.lost_symbols.empty();
  if (!map.report.lost_symbols.empty()) {
    std::set<std::string> redo;
    for (const auto& id : map.report.lost_symbols) redo.insert(file_part_run(id));
    for (const auto& path : redo) {
      auto t = read_app_file(path);
      if (!t) continue;
      if (auto st = structure::file_structure(by_path.at(path)->rel_path, *t)) {
        in.structures[path] = *st;
        fresh.files[path] = {scan_files::sha256_hex(*t), *st};
      }
    }
    map = assemble::build_map(in);
    if (!map.report.lost_symbols.empty()) {
      std::string names;
      for (std::size_t i = 0; i < map.report.lost_symbols.size() && i < 5; ++i)
        names += (i ? ", " : "") + map.report.lost_symbols[i];
      return failed_run("the symbol-loss check blocked the save: " + std::to_string(map.report.lost_symbols.size()) +
                        " function(s) or class(es) the last graph had are still declared but missing now (" + names +
                        "): nothing was saved");
    }
  }
  std::set<std::string> node_ids;
  for (const auto& nd : map.nodes) node_ids.insert(nd.id);

  // 8. Layers.
  run.phase("layers", rerun_arch ? "model" : "kept or by folder");
  std::vector<passes::Layer> layers;
  std::string layers_by = stored.layers_by;
  const auto pass_model_or = require_model(job.pass_model ? job.pass_model : job.model);
  const model::ScanModel* pass_model = pass_model_or ? *pass_model_or : nullptr;
  passes::ScanContext pctx;
  pctx.name = job.application_name;
  for (const auto& [l, _] : pre.languages) pctx.languages.push_back(l);
  pctx.frameworks = frameworks;
  pctx.description = description;
  pctx.readme = readme;
  pctx.model = pass_model;
  pctx.meter = {job.scan_id, job.project_id};
  pctx.may_call_again = [&] { return !run.may_call(); };
  bool arch_ran = false;
  // Whether the next build keeps these layers as they are. Layers by folder
  // and layers kept with new files placed hold every file node once placed;
  // the model's layers are looked at.
  bool layers_rest = true;
  if (rerun_arch) {
    if (auto stop = run.may_call()) return *stop;
    if (!pass_model) return failed_run(pass_model_or.error().message);
    auto lp = passes::layers_pass(pctx, map.nodes, stored.layers);
    run.add_usage(lp.usage, true);
    if (!lp.failure.empty()) {
      run.warn("the layer pass failed (" + lp.failure + "): layers by folder");
      layers = passes::folder_layers(map.nodes);
      layers_by = "deterministic";
    } else {
      for (auto& n : lp.notes) run.warn(std::move(n));
      layers = std::move(lp.layers);
      layers_by = "model";
      arch_ran = true;
      layers_rest = layers_kept_whole_run(layers, layers_by, map.nodes);
    }
  } else if (!stored.layers.empty()) {
    auto [kept, placed] = passes::place_new_files(stored.layers, map.nodes);
    layers = std::move(kept);
    if (placed) run.warn(std::to_string(placed) + " new files were placed in the layers by their folder");
  } else {
    layers = passes::folder_layers(map.nodes);
    layers_by = "deterministic";
  }

  // 9. Features: asked again with the architecture passes, else the stored ones; refs to gone nodes dropped.
  run.phase("features", "");
  json::Value features = member_list_run(json::to_value(stored.features), "areas");
  if (rerun_arch) {
    if (auto stop = run.may_call()) return *stop;
    std::vector<std::string> names;
    if (const auto* areas = features.get_array())
      for (const auto& a : *areas) {
        if (names.size() >= 80) break;
        if (const auto* n = a.find("name"); n && n->is_string()) names.push_back(n->as_string());
        if (const auto* fs = a.find("features"); fs && fs->is_array())
          for (const auto& f : fs->as_array())
            if (const auto* n = f.find("name"); n && n->is_string() && names.size() < 80) names.push_back(n->as_string());
      }
    auto fp = passes::features_pass(pctx, map.nodes, names);
    run.add_usage(fp.usage, true);
    if (!fp.failure.empty()) {
      run.warn("the feature pass failed (" + fp.failure + "): the previous feature set is kept");
    } else {
      for (auto& n : fp.notes) run.warn(std::move(n));
      features = std::move(fp.areas);
    }
  }
  passes::prune_features(features, node_ids);
  {
    auto [fnodes, fedges] = passes::feature_nodes(features, passes::file_routes(map.nodes));
    for (auto& n : fnodes) node_ids.insert(n.id);
    for (auto& e : fedges)
      if (node_ids.contains(e.source) && node_ids.contains(e.target)) map.edges.push_back(std::move(e));
    for (auto& n : fnodes) map.nodes.push_back(std::move(n));
  }
  // The feature set written into the project's feature tree; each feature
  // node of the map learns its record.
  json::Value tree_report = nullptr;
  if (const auto writer = job.tree_root.empty() ? FeatureTreeWriter{} : feature_tree_writer()) {
    auto tw = writer(job.tree_root, job.project_id, job.application_name, features, passes::file_routes(map.nodes),
                     [&](std::string_view p) { return member_path(job.member_prefixes, p); });
    for (auto& nd : map.nodes)
      if (nd.type == "feature" && nd.meta && nd.meta->is_object())
        if (const auto it = tw.links.find(nd.id); it != tw.links.end()) nd.meta->as_object().set("featureId", it->second);
    tree_report = std::move(tw.report);
  }

  // 10. Business logic.
  run.phase("business", "");
  const json::Value stored_business = json::to_value(stored.business);
  json::Value business = member_list_run(stored_business, "domains");
  // The links between domains go with the answer they came with: kept with
  // the stored domains, replaced with a new answer.
  json::Value cross_domain = member_list_run(stored_business, "crossDomain");
  if (rerun_arch) {
    if (auto stop = run.may_call()) return *stop;
    auto bp = passes::domains_pass(pctx, map.nodes, map.edges);
    run.add_usage(bp.usage, true);
    if (!bp.failure.empty()) {
      run.warn("the business-logic pass failed (" + bp.failure + "): the previous one is kept");
    } else {
      for (auto& n : bp.notes) run.warn(std::move(n));
      business = std::move(bp.business);
      cross_domain = std::move(bp.cross_domain);
    }
  }
  passes::prune_business(business, node_ids);
  {
    auto [bnodes, bedges] = passes::link_edges(business, cross_domain, map.nodes);
    for (auto& n : bnodes) node_ids.insert(n.id);
    for (auto& e : bedges)
      if (node_ids.contains(e.source) && node_ids.contains(e.target)) map.edges.push_back(std::move(e));
    for (auto& n : bnodes) map.nodes.push_back(std::move(n));
  }

  // 11. Tour.
  run.phase("tour", "");
  std::vector<passes::TourStep> tour = stored.tour;
  std::string tour_by = stored.tour_by;
  std::optional<passes::Overview> overview = stored.overview;
  if (rerun_tour) {
    if (auto stop = run.may_call()) return *stop;
    if (!pass_model) return failed_run(pass_model_or.error().message);
    auto tp = passes::tour_pass(pctx, map.nodes, map.edges, layers);
    run.add_usage(tp.usage, true);
    if (!tp.failure.empty()) {
      run.warn("the tour pass failed (" + tp.failure + "): the tour is the heuristic one");
    } else {
      for (auto& n : tp.notes) run.warn(std::move(n));
      tour = std::move(tp.steps);
      overview = std::move(tp.overview);
      tour_by = "model";
    }
  }
  for (auto& s : tour) std::erase_if(s.node_ids, [&](const std::string& id) { return !node_ids.contains(id); });
  std::erase_if(tour, [](const passes::TourStep& s) { return s.node_ids.empty(); });
  if (tour.empty()) {
    tour = passes::heuristic_tour(map.nodes, map.edges, layers);
    tour_by = "deterministic";
  }
  for (std::size_t i = 0; i < tour.size(); ++i) tour[i].order = i + 1;
  std::string model_name = stored.model;
  if (job.model) model_name = job.model->model_id();
  if (run.cancelled()) return cancelled_run();

  // 12. Save.
  run.phase("save", "");
  const ScanSpend spend = run.spend();
  std::optional<std::string> commit;
  for (const auto& s : pre.sources)
    if (s.commit) {
      commit = s.commit;
      break;
    }
  const bool nothing_changed = !state.prints.empty() && commits == state.commits && plan_a.new_files.empty() &&
                               plan_a.deleted_files.empty() && plan_a.structural_files.empty() &&
                               plan_a.cosmetic_files.empty() && spend.calls == 0 && state.generation && !opts.full;
  std::string mode_text = "deterministic";
  if (model_scan)
    mode_text = (first || opts.full || to_analyse.size() == read_files.size()) ? "full" : "incremental";
  const passes::Overview ov = overview.value_or(passes::Overview{});
  json::Array langs;
  for (const auto& [l, _] : pre.languages) langs.emplace_back(l);
  json::Array fws;
  for (const auto& f : frameworks) fws.emplace_back(f);
  json::Value project = json::Object{
      {"name", job.application_name},
      {"languages", std::move(langs)},
      {"frameworks", std::move(fws)},
      {"description", ov.purpose.empty() ? description : ov.purpose},
      {"analyzedAt", time::now_rfc3339()},
      {"gitCommitHash", commit.value_or("")},
      {"overview", json::Object{{"purpose", ov.purpose},
                                {"howBuilt", ov.how_built},
                                {"howItRuns", ov.how_it_runs},
                                {"readmeExcerpt", redact::secrets_in_text(text::truncate_chars(readme, 1500))}}}};
  json::Value report = json::Object{{"assemble", assemble::report_json(map.report)},
                                    {"features", tree_report},
                                    {"layers", layers.size()},
                                    {"tourBy", tour_by},
                                    {"layersBy", layers_by}};
  std::optional<json::Value> saved;
  if (nothing_changed) {
    run.warn(std::string(kNothingChangedRun));
  } else {
    // The map's nodes and edges, many thousands, are made values in slices
    // on a few threads, each into its own place.
    json::Array nodes(map.nodes.size()), edges(map.edges.size()), layer_values, tour_values;
    constexpr std::size_t kSlice = 512;
    const std::size_t node_slices = (nodes.size() + kSlice - 1) / kSlice;
    parallel::for_each_index(node_slices + (edges.size() + kSlice - 1) / kSlice, [&](std::size_t k) {
      if (k < node_slices) {
        for (std::size_t i = k * kSlice; i < std::min(nodes.size(), (k + 1) * kSlice); ++i)
          nodes[i] = json::to_value(map.nodes[i]);
      } else {
        k -= node_slices;
        for (std::size_t i = k * kSlice; i < std::min(edges.size(), (k + 1) * kSlice); ++i)
          edges[i] = json::to_value(map.edges[i]);
      }
    });
    for (const auto& l : layers) layer_values.push_back(json::to_value(l));
    for (const auto& s : tour) tour_values.push_back(json::to_value(s));
    // The graph's arrays are moved in, not copied (a braced list copies
    // what it holds).
    json::Object graph;
    graph.push_back("version", "1.0.0");
    graph.push_back("kind", "codebase");
    graph.push_back("project", project);
    graph.push_back("nodes", std::move(nodes));
    graph.push_back("edges", std::move(edges));
    graph.push_back("layers", std::move(layer_values));
    graph.push_back("tour", std::move(tour_values));
    json::Object gen_members;
    gen_members.push_back("graph", std::move(graph));
    json::Value generation = json::Object{
        {"commit", commit ? json::Value(*commit) : json::Value(nullptr)},
        {"mode", mode_text},
        {"filesAnalysed", to_analyse.size()},
        {"spendUsd", std::isfinite(spend.usd) ? json::Value(spend.usd) : json::Value(nullptr)},
        {"spendTokens", spend.input_tokens + spend.output_tokens},
        {"note", plan_a.reason + " (" + opts.mode + ")"},
        // The graph service takes agent:<seat> or person:<id> actors; a scan writes as the agent of its id.
        {"actor", "agent:" + job.scan_id}};
    for (auto& [key, value] : generation.as_object().members()) gen_members.push_back(key, std::move(value));
    generation = json::Value(std::move(gen_members));
    if (!job.save) return failed_run("the generation was not saved: no graph store");
    auto answer = job.save(generation);
    if (!answer) return failed_run("the generation was not saved: " + answer.error().message);
    saved = std::move(*answer);
  }
  if (arch_ran && layers_by == "model") state.arch_prints = prints;
  state.prints = std::move(prints);  // nothing after this reads them
  std::vector<std::string> symbols;
  symbols.reserve(map.symbols.id_count());
  for (const auto& f : map.symbols.files())
    for (const auto id : f.ids) symbols.emplace_back(id);
  state.symbols = std::move(symbols);
  state.commits = commits;
  state.saved_at = time::now_rfc3339();
  if (saved)
    if (auto g = saved_generation(*saved)) state.generation = g;
  const std::string state_text = json::to_json(state);
  PassesFile out_passes = stored;
  out_passes.features = record_of_run<passes::FeatureSet>(json::Object{{"areas", features}});
  out_passes.business =
      record_of_run<passes::Business>(json::Object{{"domains", business}, {"crossDomain", cross_domain}});
  out_passes.layers = layers;
  out_passes.layers_by = layers_by;
  out_passes.tour = tour;
  out_passes.tour_by = tour_by;
  out_passes.overview = overview;
  out_passes.model = model_name;
  const std::string passes_text = json::to_json(out_passes);
  json::Value counts = json::Object{{"files", read_files.size()},
                                    {"nodes", map.nodes.size()},
                                    {"edges", map.edges.size()},
                                    {"layers", layers.size()},
                                    {"tourSteps", tour.size()},
                                    {"domains", business.as_array().size()},
                                    {"features", passes::feature_count(features)},
                                    {"analysed", to_analyse.size()}};
  // The run files rest where this build leaves them when the next scan that
  // finds every file as this one read it would build all of it again as it
  // is: it would find nothing changed (prints and a generation stored), have
  // nothing to analyse or ask again, keep the layers, features, business
  // result and tour as they are (pruning what is already pruned drops
  // nothing), and read back the passes this build writes. A cold build, or
  // any other, leaves them at rest so, and that next scan may take the
  // counts and report without building.
  structures_done();
  bool passes_rest = analyses_rest && layers_rest && built_once && job.tree_root.empty() && !state.prints.empty() &&
                     state.generation.has_value() && features.is_array() && cross_domain.is_array() &&
                     tour_kept_whole_run(tour, node_ids);
  if (passes_rest && model_scan) {
    const auto arch_next = scan_files::classify_changes(state.arch_prints, state.prints);
    passes_rest = !state.arch_prints.empty() && !arch_next.rerun_architecture && !arch_next.rerun_tour &&
                  layers_by == "model" && tour_by == "model";
  }
  if (passes_rest) passes_rest = json::to_json(passes_of_text_run(passes_text)) == passes_text;
  std::string summary_text;
  if (passes_rest) {
    MapSummaryRun summary;
    summary.state = state_digest_run(state_text);
    summary.passes = scan_files::run_text_digest(passes_text);
    summary.structures = texts.structures_digest;
    summary.analysis = texts.analysis_digest;
    for (const auto& [path, print] : state.prints) summary.files.emplace_hint(summary.files.end(), path, print.content_hash);
    summary.stamps = settled_stamps_run(pre.files, state.prints);
    summary.commits = commits;
    summary.model_scan = model_scan;
    summary.model = model_name;
    // The plan and counts the next build would give: nothing changed,
    // nothing to analyse.
    summary.plan = plan_json_run(scan_files::classify_changes(state.prints, state.prints), 0, false, false, false);
    summary.counts = counts;
    summary.counts.as_object().set("analysed", std::uint64_t{0});
    summary.report = report;
    summary_text = json::to_json(summary);
  }
  // state.json, then passes.json (then the summary), all reaching the disk
  // in one flush; a failure of either of the first two fails the scan.
  std::vector<scan_files::RunFileText> files = {{job.dir / "state.json", state_text},
                                                {job.dir / "passes.json", passes_text}};
  if (!summary_text.empty()) files.push_back({job.dir / "map.json", summary_text});
  std::size_t renamed = 0;
  // They reach the disk on a thread of their own while the map and what it
  // was built from are let go here: freeing their many small pieces takes
  // about as long as the flush, and nothing below reads them.
  auto written = std::async(std::launch::async, [&] { return scan_files::write_texts_atomic(files, &renamed); });
  {
    const auto map_gone = std::move(map);
    const auto in_gone = std::move(in);
    const auto ids_gone = std::move(node_ids);
    const auto state_gone = std::move(state);
    const auto fresh_gone = std::move(fresh);
    const auto cache_gone = std::move(cache);
  }
  if (auto w = written.get(); !w && renamed < 2) return failed_run(w.error().message);

  if (spend.calls > 0) {
    std::uint64_t bytes = 0;
    for (const auto* f : to_analyse) bytes += f->size;
    const auto ps = run.pass_spend();
    scan_files::record_cost_profile(job.dir, to_analyse.size(), bytes,
                                    {spend.usd, spend.input_tokens, spend.output_tokens, spend.calls},
                                    {ps.usd, ps.input_tokens, ps.output_tokens, ps.calls});
  }
  return Outcome{Outcome::State::Done, {}, std::move(counts), std::move(saved), std::move(report)};
}

}  // namespace

JobResult run_job(const ScanJob& job, const Opts& opts) {
  const double limit = cost_limit(opts);
  scan_files::append_journal(job.dir, json::Object{{"at", time::now_rfc3339()},
                                                   {"job", job.scan_id},
                                                   {"event", "start"},
                                                   {"mode", opts.mode},
                                                   {"full", opts.full},
                                                   {"budget", opts.budget},
                                                   {"maxCostUsd", limit},
                                                   {"resumeOf", opts.resume_of ? json::Value(*opts.resume_of)
                                                                               : json::Value(nullptr)}});
  ScanRun r(job, opts);
  JobResult out;
  out.outcome = run(r);
  r.phase("done", "");
  out.spend = r.spend();
  out.warnings = r.warnings();
  out.dir = job.dir;
  return out;
}

}  // namespace rez::driver
