// The capture decision, its throttle and timings, and the status of capture.
#include <cmath>
#include <deque>
#include <map>
#include <mutex>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "memory/dodezidov/dodezidov.hpp"
#include "memory/dodezidov_hooks/dodezidov_hooks.hpp"
#include "memory/dodezidov_hooks/recall.hpp"
#include "memory/dodezidov_sync/dodezidov_sync.hpp"
#include "project/project_store/project.hpp"
#include "service/logs/logs.hpp"

namespace rez::dodezidov_hooks {

namespace {

// Decides whether a hook event leads to a session digest, runs the digest job and keeps call
// counts and durations by project. auto_retain passes a payload through the event check, the
// settings, the project lookup and the throttle before it calls the job, then records the time
// taken. auto_status reads the same timings back together with the settings. The timings live in
// memory behind one mutex and start empty with each process.
struct TimingHooks {
  std::uint64_t calls = 0, total = 0;
  std::optional<std::string> last;
};
struct TelemetryHooks {
  TimingHooks recall, retain;
};
// mu guards by_project; the record functions and auto_status hold it while they use the map.
struct AllTelemetryHooks {
  std::mutex mu;
  std::map<std::string, TelemetryHooks> by_project;
};
AllTelemetryHooks& telemetry_hooks() {
  static AllTelemetryHooks t;
  return t;
}

// The caller holds the telemetry lock. A sum that wraps comes out smaller than the old total, and
// the total then stays at the maximum instead of restarting near zero.
void add_timing_hooks(TimingHooks& t, std::uint64_t ms) {
  ++t.calls;
  t.total = t.total + ms < t.total ? UINT64_MAX : t.total + ms;
  t.last = time::now_rfc3339();
}

json::Value telemetry_json_hooks(const TelemetryHooks& t) {
  json::Object o;
  // Whole-number division: 7 ms over 2 calls gives 3. Zero calls give 0 rather than a division by
  // zero.
  auto avg = [](const TimingHooks& x) { return x.calls ? x.total / x.calls : 0; };
  o.push_back("recallCalls", t.recall.calls);
  o.push_back("recallAvgMs", avg(t.recall));
  o.push_back("recallLastAt", t.recall.last ? json::Value(*t.recall.last) : json::Value());
  o.push_back("retainCalls", t.retain.calls);
  o.push_back("retainAvgMs", avg(t.retain));
  o.push_back("retainLastAt", t.retain.last ? json::Value(*t.retain.last) : json::Value());
  return json::Value(std::move(o));
}


}  // namespace

// Trimming is used for the test alone; the text comes back with its white space, so " a " stays "
// a " and "  " is absent.
std::optional<std::string> json_text(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const auto* x = v.find(key);
  if (!x || !x->is_string() || text::trim(x->as_string()).empty()) return std::nullopt;
  return x->as_string();
}

bool auto_capture_enabled(const fs::path& root) {
  // This read also refreshes the master switch that enabled() looks at on the next line, so the
  // order matters.
  const auto s = dodezidov::settings_from_workspace(root);
  // An API key in the environment satisfies the first half even when the stored switch is off; the
  // capture setting is needed either way.
  return (s.enabled || dodezidov::enabled()) && s.auto_capture_enabled;
}

void record_retain_timing(const std::string& project, std::uint64_t ms) {
  auto& t = telemetry_hooks();
  std::lock_guard lk(t.mu);
  // Indexing creates the project's entry on its first timing.
  add_timing_hooks(t.by_project[project].retain, ms);
}

void record_recall_timing(const std::string& project, std::uint64_t ms) {
  auto& t = telemetry_hooks();
  std::lock_guard lk(t.mu);
  add_timing_hooks(t.by_project[project].recall, ms);
}

json::Value auto_status(const fs::path& root, const std::optional<std::string>& project_id) {
  const auto s = dodezidov::settings_from_workspace(root);
  json::Object o;
  o.push_back("globalAutoCaptureEnabled", s.auto_capture_enabled);
  o.push_back("recallMinScore",
              std::isfinite(s.recall_min_score) ? json::Value(json::detail::float_as_double(s.recall_min_score))
                                             : json::Value());
  auto& t = telemetry_hooks();
  if (project_id) {
    o.push_back("projectId", *project_id);
    bool recall = false, retain = false;
    // An unknown project is not an error here: both flags stay false and the rest of the answer is
    // still given.
    if (auto p = project::get(root, *project_id); p && p->meta.memory_auto) {
      recall = p->meta.memory_auto->recall;
      retain = p->meta.memory_auto->retain;
    }
    json::Object m;
    m.push_back("recall", recall);
    m.push_back("retain", retain);
    o.push_back("memoryAuto", std::move(m));
    auto bank = project_bank(root, *project_id);
    o.push_back("bank", bank ? json::Value(*bank) : json::Value());
    // Taken after the project and bank lookups, so recording a timing elsewhere does not wait for
    // them.
    std::lock_guard lk(t.mu);
    auto it = t.by_project.find(*project_id);
    // A project with no timings is shown as zeros without adding an entry to the map.
    o.push_back("telemetry", telemetry_json_hooks(it == t.by_project.end() ? TelemetryHooks{} : it->second));
  } else {
    json::Object all;
    std::lock_guard lk(t.mu);
    // Lists the projects that have had a timing recorded in this process, not all projects of the
    // workspace.
    for (const auto& [id, tel] : t.by_project) all.push_back(id, telemetry_json_hooks(tel));
    o.push_back("telemetry", std::move(all));
  }
  return json::Value(std::move(o));
}

std::optional<std::string> capture_event(const json::Value& payload) {
  // A blank value under the first spelling falls through to the second. Event names are matched
  // exactly, so "stop" asks for nothing.
  auto event = json_text(payload, "hook_event_name");
  if (!event) event = json_text(payload, "hookEventName");
  if (!event) return std::nullopt;
  if (*event == "Stop" || *event == "SessionEnd") return event;
  // A missing trigger is an empty optional and differs from "manual", so it is treated like an
  // automatic compaction.
  if (*event == "PostCompact" && json_text(payload, "trigger") == std::optional<std::string>("manual")) return event;
  return std::nullopt;
}

// The checks before the job return silently; an event that is not meant for capture leaves no log
// line.
void auto_retain(const fs::path& root, const json::Value& payload, const DigestJob& digest) {
  auto event = capture_event(payload);
  if (!event || !auto_capture_enabled(root)) return;
  auto cwd = json_text(payload, "cwd");
  auto session = json_text(payload, "session_id");
  if (!session) session = json_text(payload, "sessionId");
  if (!cwd || !session) return;
  auto found = project_for_folder(root, *cwd);
  if (!found) return;
  const std::string* id = &found->first;
  auto project = project::get(root, *id);
  if (!project) return;
  // The settings are read a second time, so a switch-off made during the project lookup still
  // stops the capture.
  if (!auto_capture_enabled(root) || !project->meta.memory_auto || !project->meta.memory_auto->retain) return;
  // Asked after the checks above because a yes marks the session: an event refused earlier must
  // not use up its 120 seconds. The mark stays even if the digest then fails, so the next try
  // waits for the interval or for the session's end.
  if (!should_capture(*session, *event == "SessionEnd")) return;
  auto bank = project_bank(root, *id);
  if (!bank) return;
  const auto started = std::chrono::steady_clock::now();
  // Stands until the job returns. If the job throws an exception with an empty message, this is
  // the text that gets logged.
  Result<void> out = fail(("the digest job did not run"));
  std::string join_error;
  try {
    out = digest(*bank, *id, *session, found->second);
  } catch (const std::exception& e) {
    join_error = e.what();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Failed and throwing jobs are timed as well, so the average covers attempts and not just
  // successes.
  record_retain_timing(*id, static_cast<std::uint64_t>(ms.count()));
  if (!join_error.empty())
    logs::warn("dodezidov", "H4 auto-retain task join error for project '" + *id + "' (" + *event + "): " + join_error);
  else if (out)
    logs::info_with_details("dodezidov", "H4 auto-retain: session digest for project '" + *id + "' (" + *event + ")");
  else
    logs::warn("dodezidov", "H4 auto-retain failed for project '" + *id + "' (" + *event + "): " + out.error().message);
}

Result<void> retain_session_digest(const std::string& bank, const std::string& project_id, const std::string& session,
                                   const fs::path& folder) {
  const auto evidence = read_evidence(session);
  const auto branch = checkout_branch(folder);
  const auto content = session_digest_text(session, branch, evidence, touched_paths(session));
  // A session with nothing to tell counts as success, and no document is written.
  if (!content) return {};
  std::vector<std::string> tags{"type:session", "source:auto-capture", "project:" + project_id};
  if (branch) tags.push_back("branch:" + *branch);
  // The sessions source of the content sync keeps the same document: the
  // digest replaces its text in the engine, so the sync's cache must not go
  // on claiming its own.
  const std::string document = "session:" + session;
  // The document id depends on the session alone, so a later digest of the same session goes to
  // the same document.
  return dodezidov_sync::put_outside_sync(project_id, document, [&]() -> Status {
    auto r = dodezidov::retain_document(bank, document, *content,
                                        "Claude Code session digest (auto-captured) — session " + session, tags,
                                        std::nullopt, "concise");
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

}  // namespace rez::dodezidov_hooks
