/*
 * Answers three HTTP routes of a project: an audit of its checkout, a canary judgement, and the
 * list of past judgements. The audit resolves project, repository and base ref in turn, gathers
 * sections of findings and turns their blocking lines into one verdict. The canary holds stored
 * timings and service probes against limits and a baseline from its own log, then appends its
 * result there, so a logged run can become the baseline of a later one. The service prober is
 * state shared between requests and is guarded by a mutex.
 */
#include "shipping/ship_audit/routes.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/json/record.hpp"
#include "base/json_file/jsonl.hpp"
#include "base/time/time.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "planning/process_status/process.hpp"
#include "planning/verify/check_runs.hpp"
#include "project/project_state/state_doc.hpp"
#include "project/project_store/project.hpp"
#include "repo/resolve/repo_report.hpp"

namespace rez::ship_audit {

namespace fs = std::filesystem;

const json::Record<ProdAuditQuery>& ProdAuditQuery::json_record() {
  static const auto r = json::record<ProdAuditQuery>("ProdAuditQuery", json::field("base", &ProdAuditQuery::base));
  return r;
}

const json::Record<CanaryBody>& CanaryBody::json_record() {
  static const auto r = json::record<CanaryBody>(
      "CanaryBody", json::field("maxLcpMs", &CanaryBody::maxLcpMs), json::field("maxLoadMs", &CanaryBody::maxLoadMs),
      json::field("maxTtfbMs", &CanaryBody::maxTtfbMs), json::field("maxRegressionPct", &CanaryBody::maxRegressionPct),
      json::field("services", &CanaryBody::services), json::field("since", &CanaryBody::since),
      json::field("label", &CanaryBody::label));
  return r;
}

namespace {

constexpr std::string_view kNote = "This is a report. It deployed nothing and rolled nothing back; the go stays a person's.";
constexpr std::size_t kRunsKept = 50;

std::mutex& prober_lock() {
  static std::mutex m;
  return m;
}
ServiceProber& prober_slot() {
  static ServiceProber p;
  return p;
}

// Copies the prober under the lock and calls the copy after releasing it, so a slow probe does not
// hold up set_service_prober, and a prober that sets another one does not deadlock.
ServiceProbe probe_service(std::string_view id) {
  ServiceProber p;
  {
    std::lock_guard lock(prober_lock());
    p = prober_slot();
  }
  if (p) return p(id);
  return {std::string(id), "absent", "no service of this id is known here."};
}

// The declared checks of the process the project works under, each with
// the state of its latest run.
Result<std::vector<CheckState>> declared_checks(const fs::path& root, std::string_view id, const RepoFacts& facts) {
  auto process = process_status::effective(root, id);
  if (!process) return std::unexpected(std::move(process.error()));
  auto runs = checks::load_runs(root, id);
  if (!runs) return std::unexpected(std::move(runs.error()));
  // Later entries overwrite earlier ones, so the last run listed for a check wins; this relies on
  // load_runs giving them oldest first. The pointers reach into `runs`, which must outlive the
  // map.
  std::map<std::string, const checks::CheckRun*> latest;
  for (const auto& r : runs->runs) latest[r.check_id] = &r;
  std::vector<CheckState> out;
  for (const auto& [check, spec] : process->spec.checks) {
    // A declared check that has no run still gets an entry, with empty run facts; runs of checks
    // the process does not declare are dropped.
    std::optional<RunFacts> run;
    if (const auto it = latest.find(check); it != latest.end()) {
      const auto& r = *it->second;
      run = RunFacts{r.still_running || !r.finished_at, r.exit_code, r.head, r.started_at, r.worktree.has_value()};
    }
    out.push_back(check_state(check, spec.required, run, facts));
  }
  return out;
}

json::Value lines_value(const std::vector<AuditLine>& lines) {
  json::Array a;
  for (const auto& l : lines) a.push_back(json::to_value(l));
  return json::Value(std::move(a));
}

Result<json::Value, api::Failure> prod_audit(api::Context& cx, const api::Project& p, const ProdAuditQuery& q) {
  const fs::path& root = cx.state().root;
  auto meta = project::get_meta(root, p.id);
  if (!meta) return std::unexpected(api::error_body(404, std::move(meta.error().message)));
  auto folder = resolve::project_repo_path(meta->repo, meta->working_dir, p.id);
  if (!folder) return std::unexpected(api::error_body(400, std::move(folder.error().message)));
  const fs::path repo(*folder);
  std::optional<std::string> given;
  // A base from the query is checked against the repository before the sections use it, and a
  // refusal ends the request with 400. Without one, `given` stays empty and resolve_base chooses.
  if (q.base) {
    auto checked = check_base(repo, *q.base);
    if (!checked) return std::unexpected(api::error_body(400, std::move(checked.error().message)));
    given = std::move(*checked);
  }
  const auto base = resolve_base(repo, given);
  // Read once, so that the git section, the checks and the `head` in the answer speak of the same
  // commit.
  const RepoFacts facts = repo_facts(repo);
  auto checks = declared_checks(root, p.id, facts);
  if (!checks) return std::unexpected(api::error_body(400, std::move(checks.error().message)));

  std::vector<AuditSection> sections;
  sections.push_back(git_state_section(repo, facts));
  sections.push_back(checks_section(*checks));
  sections.push_back(migrations_section(repo, base));
  sections.push_back(rollback_section(repo, base));
  sections.push_back(observability_section(repo));
  sections.push_back(auth_section(repo, base));

  json::Array blocks, written;
  for (const auto& s : sections) {
    // Only lines with status block count against shipping, and one is enough. The section title
    // goes in front because the flat list loses the grouping, as in "Auth boundaries: .env is
    // tracked by git".
    for (const auto& l : s.lines)
      if (l.status == LineStatus::block) blocks.push_back(json::Value(s.title + ": " + l.text));
    written.push_back(json::to_value(s));
  }
  const bool ship = blocks.empty();
  return json::Value(json::Object{
      {"verdict", std::string(ship ? "ship" : "block")},
      {"blocks", std::move(blocks)},
      {"sections", std::move(written)},
      {"head", facts.head ? json::Value(*facts.head) : json::Value(nullptr)},
      {"base", base ? json::Value(*base) : json::Value(nullptr)},
      {"note", std::string(kNote)},
  });
}

std::optional<Timings> stored_timings(const fs::path& root, std::string_view id) {
  const auto state = project_state::load(root, id);
  if (!state.verify.perf) return std::nullopt;
  const auto& perf = *state.verify.perf;
  // Takes whole numbers as they are and cuts the fraction off floats, so 812.7 becomes 812. The
  // bound stays just under 2^64 (about 1.845e19) because casting a larger double is undefined;
  // negatives and NaN fail the comparison and give nothing.
  const auto ms = [](const json::Value& v) -> std::optional<std::uint64_t> {
    std::uint64_t u = 0;
    if (v.get_u64(u)) return u;
    double d = 0;
    if (v.is_float() && v.get_f64(d) && d >= 0 && d < 1.8e19) return static_cast<std::uint64_t>(d);
    return std::nullopt;
  };
  const auto ttfb = ms(perf.ttfb_ms), load = ms(perf.load_ms);
  if (!ttfb || !load) return std::nullopt;
  Timings t{perf.at, perf.url, *ttfb, *load, std::nullopt};
  if (perf.lcp_ms) t.lcpMs = ms(*perf.lcp_ms);
  return t;
}

Result<json::Value, api::Failure> canary(api::Context& cx, const api::Project& p, const CanaryBody& body) {
  const fs::path& root = cx.state().root;
  std::optional<std::int64_t> since;
  // Parsed first, so a malformed time is refused before a service is probed or a line is logged.
  if (body.since) {
    since = parse_since(*body.since);
    if (!since)
      return std::unexpected(
          api::error_body(400, "`since` must look like 2026-11-05T12:00:00Z, not '" + *body.since + "'"));
  }
  PerfLimits limits{body.maxLcpMs, body.maxLoadMs, body.maxTtfbMs, body.maxRegressionPct};
  // A limit in the request wins over the floor of the process. A process that cannot be read
  // leaves the limit unset instead of failing the request.
  if (!limits.lcp_ms)
    if (auto process = process_status::effective(root, p.id); process && process->spec.floors.perf)
      limits.lcp_ms = process->spec.floors.perf->lcp_ms;
  std::vector<ServiceProbe> probes;
  if (body.services)
    for (const auto& id : *body.services) probes.push_back(probe_service(id));
  const auto timings = stored_timings(root, p.id);
  // Must be read before the append below, or this run, when its verdict is "within", would serve
  // as its own baseline.
  const auto baseline = baseline_of(read_canary_runs(p.dir));
  auto judged = judge_canary(limits, timings, since, probes, baseline);

  json::Array services;
  for (const auto& s : probes) services.push_back(json::Value(json::Object{{"id", s.id}, {"state", s.state}}));
  json::Object run{
      {"at", time::now_rfc3339_ms()},
      {"label", body.label ? json::Value(*body.label) : json::Value(nullptr)},
      {"verdict", judged.verdict},
      {"lines", lines_value(judged.lines)},
      {"perf", timings ? json::to_value(*timings) : json::Value(nullptr)},
      {"services", std::move(services)},
  };
  // The log gets a copy of the run as it stands here; `note` and `baseline` are added afterwards
  // and reach only the caller. A project without a folder is judged but not logged.
  if (!p.dir.empty()) jsonl::append_line(canary_log_path(p.dir), json::to_json(json::Value(run)));
  run.push_back("note", std::string(kNote));
  run.push_back("baseline", baseline ? json::to_value(*baseline) : json::Value(nullptr));
  return json::Value(std::move(run));
}

Result<json::Value, api::Failure> canary_runs(api::Context&, const api::Project& p) {
  json::Array runs;
  for (auto& r : read_canary_runs(p.dir)) runs.push_back(std::move(r));
  return json::Value(json::Object{{"runs", std::move(runs)}});
}

}  // namespace

void set_service_prober(ServiceProber prober) {
  std::lock_guard lock(prober_lock());
  prober_slot() = std::move(prober);
}

fs::path canary_log_path(const fs::path& project_dir) { return project_dir / ".rez" / "canary.jsonl"; }

std::vector<json::Value> read_canary_runs(const fs::path& project_dir) {
  std::vector<json::Value> out;
  if (project_dir.empty()) return out;
  // The cap counts lines before parsing, so with 2 unreadable lines among the last 50 the result
  // holds 48 runs.
  for (const auto& l : jsonl::tail_lines(canary_log_path(project_dir), kRunsKept))
    if (auto v = jsonl::parse_line(l)) out.push_back(std::move(*v));
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<Timings> baseline_of(const std::vector<json::Value>& runs) {
  for (const auto& r : runs) {
    const auto* verdict = r.find("verdict");
    // Runs with another verdict are skipped, but the first "within" run settles the search either
    // way: for breached, within without perf, within with perf, the answer is none, not the third
    // run's timings.
    if (!verdict || !verdict->is_string() || verdict->as_string() != "within") continue;
    const auto* perf = r.find("perf");
    if (!perf) return std::nullopt;
    auto t = json::from_value<Timings>(*perf);
    if (!t) return std::nullopt;
    return *t;
  }
  return std::nullopt;
}

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/prod-audit", &prod_audit);
  routes.post("/api/projects/:id/canary", &canary);
  routes.get("/api/projects/:id/canary", &canary_runs);
}

}  // namespace rez::ship_audit

REZ_QUERY_RECORD(rez::ship_audit::ProdAuditQuery);
REZ_JSON_RECORD(rez::ship_audit::CanaryBody);
