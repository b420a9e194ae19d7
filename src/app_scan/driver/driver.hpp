#pragma once
// One application scan from admission to its end: the scan registry (one
// running scan a project, the newest 20 records kept), the job's thread, the
// phases of the scan (preflight, structure, plan, batches, analysis,
// assemble, layers, features, business, tour, save) and how it ended, kept
// in the scan folder's run files and journal so the next scan redoes only
// what changed and a stopped one can be resumed.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_scan/model/model.hpp"
#include "app_scan/scan_files/scan_files.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::application {
struct EffectiveSource;
}

namespace rez::driver {

namespace fs = std::filesystem;

struct Opts {
  std::string mode;  // "light" for a model scan; anything else is deterministic
  bool full = false;
  std::string budget;
  std::optional<double> max_cost_usd;
  std::optional<std::string> resume_of;
  double spent_before_usd = 0;
  bool rerun_passes = false;
  static const json::Record<Opts>& json_record();
};
// maxCostUsd, or 10 when absent, clamped to 0..10.
double cost_limit(const Opts& o);

struct ScanSpend {
  double usd = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t calls = 0;
  static const json::Record<ScanSpend>& json_record();
};

struct PhaseEntry {
  std::string name;
  std::string started_at;
  std::uint64_t ms = 0;
  std::string note;
  static const json::Record<PhaseEntry>& json_record();
};

// Written as [done, total]; an earlier record's {"done", "total"} still reads.
struct ScanProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

struct ScanRecord {
  std::string id;
  std::string application_id;
  std::string mode;
  bool full = false;
  std::string budget;
  double max_cost_usd = 10;
  std::string state = "running";
  std::string phase = "queued";
  std::vector<PhaseEntry> phases;
  ScanProgress progress;
  bool stub = false;
  std::string started_at;
  std::optional<std::string> finished_at;
  json::Value estimate;
  std::string by;
  std::optional<std::string> note;
  std::optional<std::string> resume_of;
  json::Value plan;
  ScanSpend spend;
  json::Value counts;
  std::vector<std::string> warnings;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> error;
  static const json::Record<ScanRecord>& json_record();
};

// The graph store's save of one generation document: its answer, or the
// store's error text.
using SaveGeneration = std::function<Result<json::Value>(const json::Value& generation)>;
// A refusal text when spending must stop, else none.
using SpendGate = std::function<std::optional<std::string>()>;

struct ScanJob {
  std::string project_id;
  std::string application_name;
  std::vector<scan_files::Source> sources;
  fs::path dir;
  std::string scan_id;
  SaveGeneration save;
  SpendGate spend_gate;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  model::ScanModelPtr model;       // the scan model; none for a deterministic scan
  model::ScanModelPtr pass_model;  // preferred for the architecture passes
  json::Value estimate;            // the estimate's summary the record keeps
  // The projects root whose feature tree of the project the scan writes
  // into (empty: no write-back), and the project's folder prefixes among
  // the application's file paths.
  fs::path tree_root;
  std::vector<std::string> member_prefixes;
};

// The path inside the project of an application's file: the first prefix
// that is empty or that the path begins with (then "/") decides; none when
// none does.
std::optional<std::string> member_path(const std::vector<std::string>& prefixes, std::string_view path);
// Points the job at the feature tree of its application's project, with
// the prefixes of the project's own folders among its sources.
void attach_feature_tree(ScanJob& job, const fs::path& root);

// The feature tree's writer, planning's (the composition and the
// developers' command install it): the features pass's areas written into
// the feature tree of the project under `root`, files resolved by
// `resolver`, route pages given as (key, map node id); it gives the links
// from the map's feature nodes to their records and its report. Without one
// a scan writes no feature tree and its report's "features" is null.
struct FeatureTreeWrite {
  std::map<std::string, std::string> links;  // map node id -> record id
  json::Value report;
};
using FeatureTreeWriter = std::function<FeatureTreeWrite(
    const fs::path& root, std::string_view project, std::string_view name, const json::Value& areas,
    const std::vector<std::pair<std::string, std::string>>& routes,
    const std::function<std::optional<std::string>(std::string_view)>& resolver)>;
void set_feature_tree_writer(FeatureTreeWriter writer);
FeatureTreeWriter feature_tree_writer();

struct Outcome {
  enum class State { Done, Cancelled, Stopped, Failed };
  State state = State::Failed;
  std::string text;  // stopped, failed
  json::Value counts;
  std::optional<json::Value> saved;  // the store's answer; none when nothing changed
  json::Value report;
};
std::string_view state_word(Outcome::State s);

struct JobResult {
  Outcome outcome;
  ScanSpend spend;
  std::vector<std::string> warnings;
  fs::path dir;
};

// Admits a scan: refused while one of the project runs; the record enters
// the registry as running/queued, and the job runs on a thread of its own.
Result<ScanRecord> start(ScanJob job, Opts opts, std::string by = "user");
// The job's thread body: run_job, a thrown exception becoming the failed
// outcome, then finish.
void job_body(const ScanJob& job, const Opts& opts);
JobResult run_job(const ScanJob& job, const Opts& opts);
// Closes the record and writes the journal's "end" event.
void finish(const ScanJob& job, const Opts& opts, const JobResult& r);

// A copy of the project's records, oldest first.
std::vector<ScanRecord> scans_of(std::string_view project_id);
// The record of a scan by its id.
std::optional<ScanRecord> scan_record(std::string_view project_id, std::string_view scan_id);
// Sets the cancel flag of the project's running scan; false when none runs.
bool cancel(std::string_view project_id);

struct ResumeInfo {
  Opts opts;
  std::string id;
  double spent_usd = 0;
};
std::optional<ResumeInfo> resume_state(std::string_view project_id, const fs::path& dir);

// The generation id of a save answer ({"generation":{"id":n}}): an integer
// that fits a signed 64-bit one, else none.
std::optional<std::int64_t> generation_id(const json::Value& answer);
// The same as a stored generation number (a negative id is none).
std::optional<std::uint64_t> saved_generation(const json::Value& answer);
// The model of an architecture pass, or the failure "no model".
Result<const model::ScanModel*> require_model(const model::ScanModelPtr& m);

// The folders an application's scan reads over the projects root's projects:
// every folder source and the clone of every linked GitHub repository once
// it exists (several sources are named by their folder's last part). The
// estimate's census counts the same sources, a clone not made yet as missing.
Result<std::vector<scan_files::Source>> application_sources(const fs::path& root, std::string_view application_id);
// The same over an application's effective sources already worked out.
std::vector<scan_files::Source> named_sources(const std::vector<application::EffectiveSource>& effective);

// The job of a scan of the application over the projects root, as the
// application routes and the developers' command make it: the sources it
// reads, the save through the root's code-graph service and the feature
// tree of the application's project. No scan id, folder or model yet.
Result<ScanJob> application_job(const fs::path& root, std::string_view application_id);
// For a light scan, the job's models from the tier's model (the fake model
// under REZ_APP_SCAN_MODEL=fake, else Claude through the vault's key, with
// the application named on the call's route) and, when it differs, the pass
// tier's model for the architecture passes; the gate before each call is
// the given one, else the machine's daily spend cap. `before_real` runs
// before a real client is made (the developers' command starts its gateway
// there). A deterministic scan is left as it is. The refusal's sentence.
Status attach_scan_models(ScanJob& job, const Opts& opts, const std::string& tier_model,
                          const std::string& pass_tier_model = {}, SpendGate spend_gate = {},
                          const std::function<void()>& before_real = {});

// Admits a scan of the application over the projects root, as the
// application routes do: the sources it reads, the save through the root's
// code-graph service, and for a light scan the model of the tier (the fake
// model under REZ_APP_SCAN_MODEL=fake, else Claude through the vault's key).
// A given spend gate replaces the machine's daily cap check. A pass tier's
// model other than the scan's (the quality budget's medium tier) runs the
// architecture passes, made with the same refusals.
Result<ScanRecord> start_application_scan(const fs::path& root, std::string_view application_id, Opts opts,
                                          const std::string& tier_model, std::string by = "user",
                                          json::Value estimate = {}, SpendGate spend_gate = {},
                                          const std::string& pass_tier_model = {});

// Whether a light scan could make its model client for the tier's model (the
// same refusals as the start: not a Claude model, the API key missing or
// still the vault's placeholder), before anything else is asked of the scan.
Status check_scan_model(const std::string& tier_model);

// A tier's model as the workspace of the projects root names it (the
// built-in tiers when it names none); empty when no such tier is in force.
std::string scan_tier_model(const std::filesystem::path& root, std::string_view tier);
// The model of the light tier, which a light scan runs on; "haiku-5.5" when
// no light tier is in force.
std::string light_tier_model(const std::filesystem::path& root);

// The save through the projects root's code-graph service.
Result<json::Value> save_to_service(const fs::path& root, std::string_view project,
                                                 const json::Value& generation);

}  // namespace rez::driver

namespace rez::json {
class TextOut;
template <>
struct Codec<driver::ScanProgress, void> {
  static bool read(TextIn& in, driver::ScanProgress& out);
  static bool read(ValueIn& in, const Value& v, driver::ScanProgress& out);
  static Value write(const driver::ScanProgress& p);
  static void write_text(TextOut& out, const driver::ScanProgress& p);
};
}  // namespace rez::json
