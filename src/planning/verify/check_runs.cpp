/*
 * Keeps a project's check runs as one document that is loaded whole, changed in memory and saved
 * whole, as a database row when a connection pool is present and else as a JSON file. Opening a
 * run, closing it and noting its head each hold one process-wide mutex from load to save, so
 * changes made in this process do not overwrite each other. Loading also judges unfinished runs by
 * their age, a verdict that stays in memory until a later save. Readers take no lock and rely on
 * runs standing in the order they were opened.
 */
#include "planning/verify/check_runs.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "v2/project_records/ids.hpp"
#include "storedb/db_client/db.hpp"
#include "store/text/names.hpp"

namespace rez::checks {

const json::Record<CheckRun>& CheckRun::json_record() {
  // Fields without defaulted() must be present, so a stored run holding only an id makes the whole
  // document unreadable. skip_if_empty() leaves unset values out of the text, a cleared
  // still_running mark among them.
  static const auto r = json::record<CheckRun>(
      "CheckRun", json::field("id", &CheckRun::id), json::field("checkId", &CheckRun::check_id),
      json::field("kind", &CheckRun::kind), json::field("scriptId", &CheckRun::script_id),
      json::field("worktree", &CheckRun::worktree).defaulted().skip_if_empty(), json::field("startedAt", &CheckRun::started_at),
      json::field("finishedAt", &CheckRun::finished_at).defaulted().skip_if_empty(),
      json::field("exitCode", &CheckRun::exit_code).defaulted().skip_if_empty(),
      json::field("durationMs", &CheckRun::duration_ms).defaulted().skip_if_empty(),
      json::field("head", &CheckRun::head).defaulted().skip_if_empty(), json::field("tail", &CheckRun::tail).defaulted(),
      json::field("display", &CheckRun::display),
      json::field("stillRunning", &CheckRun::still_running).defaulted().skip_if_empty());
  return r;
}

const json::Record<ChecksDoc>& ChecksDoc::json_record() {
  static const auto r = json::record<ChecksDoc>("ChecksDoc", json::field("next", &ChecksDoc::next).defaulted(),
                                                json::field("runs", &ChecksDoc::runs).defaulted());
  return r;
}

std::filesystem::path runs_path(const std::filesystem::path& root, std::string_view project) {
  return root / std::string(project) / "checks.json";
}

// Takes no lock itself, so begin_run, finish_run and set_run_head can call it while they hold the
// non-recursive mutex. Nothing is written back here: a run closed as lost is stored as such only
// when one of them saves the document.
Result<ChecksDoc> load_runs(const std::filesystem::path& root, std::string_view project) {
  if (auto ok = project::validate_id(project); !ok) return std::unexpected(ok.error());
  Result<ChecksDoc> doc = ChecksDoc{};
  if (db::pool_present()) {
    // The shared database keeps the document as the row of the project.
    auto row = db::pg_rows_by_key("rez.checks", "project_id", std::string(project));
    if (!row) return std::unexpected(row.error());
    if (*row) {
      auto read = db::decode_doc<ChecksDoc>(**row);
      if (!read) return std::unexpected(read.error());
      doc = std::move(*read);
    }
  } else {
    const auto path = runs_path(root, project);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return ChecksDoc{};
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("read " + path.string() + ": the file cannot be opened");
    std::ostringstream text;
    text << in.rdbuf();
    auto read = json::read<ChecksDoc>(text.str());
    // This has to be an error rather than an empty document, since the writers would go on to save
    // over the file.
    if (!read)
      return fail(path.string() + " does not parse (" + read.error().text() +
                  ") — fix or move the file; it is not overwritten");
    doc = std::move(*read);
  }
  const std::int64_t now = clock::now_unix_secs();
  // Times are compared as text, which matches time order only while both sides have the same RFC
  // 3339 form. The clamp keeps an early clock from becoming a huge unsigned number. At now = 10000
  // the cutoff is second 9340, and a run started exactly then still counts as running.
  const std::string cutoff = time::rfc3339_from_unix_secs(now < 660 ? 0 : static_cast<std::uint64_t>(now - 660));
  for (auto& r : doc->runs) {
    if (r.finished_at) continue;
    if (r.started_at >= cutoff) {
      r.still_running = true;
    } else {
      // No exit code is set, so a lost run is not green. A finish_run that still arrives finds the
      // run by its id and replaces both this time and the tail.
      r.finished_at = r.started_at;
      r.tail.push_back("!! lost — the app restarted before this run finished");
    }
  }
  return std::move(*doc);
}

std::mutex& runs_lock() {
  static std::mutex m;
  return m;
}

Status save_runs(const std::filesystem::path& root, std::string_view project, const ChecksDoc& doc) {
  if (auto ok = project::validate_id(project); !ok) return std::unexpected(ok.error());
  if (db::pool_present()) return db::pg_upsert_by_key("rez.checks", "project_id", std::string(project), json::to_value(doc));
  return project::write_file_mkdirs(runs_path(root, project), runs_text(doc));
}

std::string runs_text(const ChecksDoc& doc) {
  std::string text = json::write_pretty(json::to_value(doc));
  text.push_back('\n');
  return text;
}

namespace {

// Needed between load and save: load_runs sets the marks from the clock, and a stored one would go
// stale.
void runs_clear_marks(ChecksDoc& doc) {
  for (auto& r : doc.runs) r.still_running = false;
}

}  // namespace

Result<CheckRun> begin_run(const std::filesystem::path& root, std::string_view project, const NewRun& run) {
  std::lock_guard lk(runs_lock());
  auto doc = load_runs(root, project);
  if (!doc) return std::unexpected(doc.error());
  runs_clear_marks(*doc);
  // The counter is saved with the runs and does not go back when old ones are dropped, so ids are
  // not reused: next = 26 gives chk_027 even when only 21 runs remain.
  doc->next += 1;
  CheckRun r;
  r.id = store::counter_id("chk", doc->next);
  r.check_id = run.check_id;
  r.kind = run.kind;
  r.script_id = run.script_id;
  r.display = run.display;
  r.worktree = run.worktree;
  r.started_at = time::now_rfc3339();
  doc->runs.push_back(r);
  if (auto saved = save_runs(root, project, *doc); !saved) return std::unexpected(saved.error());
  return r;
}

Result<CheckRun> finish_run(const std::filesystem::path& root, std::string_view project, const FinishedRun& run) {
  std::lock_guard lk(runs_lock());
  auto doc = load_runs(root, project);
  if (!doc) return std::unexpected(doc.error());
  runs_clear_marks(*doc);
  auto it = std::find_if(doc->runs.begin(), doc->runs.end(), [&](const CheckRun& r) { return r.id == run.run_id; });
  if (it == doc->runs.end()) return fail("check run " + run.run_id + " vanished before it finished");
  it->finished_at = time::now_rfc3339();
  it->exit_code = run.exit_code;
  it->duration_ms = run.duration_ms;
  it->tail = run.tail;
  // Copied now, because the pruning below moves runs out of the vector and replaces it, which
  // leaves the iterator dangling.
  const CheckRun done = *it;
  // The newest 20 of this check stay; the other checks' runs are untouched.
  std::vector<bool> keep(doc->runs.size(), true);
  std::size_t seen = 0;
  // Walks from the newest run back, and the && lets seen grow only for runs of this check. With 21
  // of them, the oldest is the 21st met and is marked for removal.
  for (std::size_t i = doc->runs.size(); i-- > 0;)
    if (doc->runs[i].check_id == done.check_id && ++seen > 20) keep[i] = false;
  std::vector<CheckRun> kept;
  for (std::size_t i = 0; i < doc->runs.size(); ++i)
    if (keep[i]) kept.push_back(std::move(doc->runs[i]));
  doc->runs = std::move(kept);
  if (auto saved = save_runs(root, project, *doc); !saved) return std::unexpected(saved.error());
  return done;
}

Status set_run_head(const std::filesystem::path& root, std::string_view project, std::string_view run_id,
                    const std::optional<std::string>& head) {
  std::lock_guard lk(runs_lock());
  auto doc = load_runs(root, project);
  if (!doc) return std::unexpected(doc.error());
  runs_clear_marks(*doc);
  for (auto& r : doc->runs)
    if (r.id == run_id) {
      r.head = head;
      break;
    }
  return save_runs(root, project, *doc);
}

Result<std::optional<CheckRun>> find_running(const std::filesystem::path& root, std::string_view project,
                                             std::string_view check_id) {
  auto doc = load_runs(root, project);
  if (!doc) return std::unexpected(doc.error());
  // Runs are appended, so the last match is the latest. An older open run behind a finished newer
  // one does not count.
  const CheckRun* last = nullptr;
  for (const auto& r : doc->runs)
    if (r.check_id == check_id) last = &r;
  if (last && last->still_running) return std::optional<CheckRun>(*last);
  return std::optional<CheckRun>();
}

std::string run_label(std::string_view label, std::string_view fallback) {
  return std::string(label.empty() ? fallback : label);
}

Result<json::Value> status_view(const std::filesystem::path& root, std::string_view project,
                                const json::Value& process) {
  auto runs = load_runs(root, project);
  if (!runs) return std::unexpected(runs.error());
  json::Object checks;
  const json::Value* declared = process.is_object() ? process.find("checks") : nullptr;
  if (declared && declared->is_array())
    for (const auto& spec : declared->as_array()) {
      const json::Value* id = spec.find("id");
      // A repeated id keeps its first spec; a later one is skipped.
      if (!id || !id->is_string() || checks.find(id->as_string())) continue;
      const CheckRun* last = nullptr;
      for (const auto& r : runs->runs)
        if (r.check_id == id->as_string()) last = &r;
      json::Object entry;
      entry.push_back("spec", spec);
      entry.push_back("last", last ? json::to_value(*last) : json::Value());
      // exit_code is optional, so a finished run without one, such as a lost run, compares unequal
      // to 0.
      entry.push_back("green", last && last->finished_at && last->exit_code == 0);
      checks.push_back(id->as_string(), json::Value(std::move(entry)));
    }
  return json::Value(json::Object{{"checks", json::Value(std::move(checks))}});
}

}  // namespace rez::checks

REZ_JSON_RECORD(rez::checks::CheckRun);
REZ_JSON_RECORD(rez::checks::ChecksDoc);
