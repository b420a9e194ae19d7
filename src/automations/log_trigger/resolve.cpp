/*
 * Turns a trigger's source spec into a ResolvedSource: a polling interval and a read function that
 * owns its state. resolve_source picks by type and checks what that type needs, so a wrong setting
 * fails there and not at the first read. The state sits behind a shared_ptr captured by the read
 * function, so copies of the function continue from one position. The service log is followed by
 * time and id, and tails by comparing two looks. Tail hooks are shared by the process, guarded by
 * a mutex and looked up at each read.
 */
#include "automations/log_trigger/resolve.hpp"

#include <algorithm>
#include <mutex>

#include "automations/log_trigger/groups.hpp"
#include "base/clock/clock.hpp"
#include "base/time/time.hpp"
#include "service/logs/logs.hpp"

namespace rez::log_trigger {

namespace {

// Matches the numbers service_log_lines gives out: 3 and above is Error, 2 is Warn, and anything
// lower is Info.
LogLevel level_of_severity(int severity) {
  return severity >= 3 ? LogLevel::Error : severity == 2 ? LogLevel::Warn : LogLevel::Info;
}

std::mutex g_tail_mu;
TailHooks g_tails;

// Returns a copy, so a hook runs after the lock is released and a slow one does not block
// set_tail_hooks.
TailHooks tail_hooks() {
  std::lock_guard lk(g_tail_mu);
  return g_tails;
}

std::string belongs_to_project(std::string_view type) {
  return "a " + std::string(type) +
         " log belongs to a project: make this a project's automation, not a machine-wide one";
}

// The minimum level goes into the source because it shapes the query as well as the filtering.
// Credentials are fetched at each poll, so missing ones show up as a failed read, not here.
Result<ResolvedSource> worker_source_of(const std::string& worker, std::optional<LogLevel> min_level,
                                        const EngineSettings& settings) {
  auto made = workers_source(worker, min_level, [] { return cloudflare::require_credentials(); });
  if (!made) return std::unexpected(made.error());
  auto state = std::make_shared<WorkersLogSource>(std::move(*made));
  ResolvedSource out;
  out.interval = settings.worker;
  out.read = [state](std::int64_t now) -> Result<LogRead> {
    auto got = poll(*state, now);
    if (!got) return std::unexpected(got.error());
    LogRead r;
    for (auto& l : got->lines) r.lines.push_back(LogLine{l.timestamp, std::move(l.message), l.level});
    r.note = std::move(got->warning);
    return r;
  };
  return out;
}

Result<ResolvedSource> tail_source_of(TailSource::Tail tail, const EngineSettings& settings) {
  auto state = std::make_shared<TailSource>(std::move(tail));
  ResolvedSource out;
  out.interval = settings.ordinary;
  out.read = [state](std::int64_t) { return state->look(); };
  return out;
}

}  // namespace

// Accepts just the shape 2024-01-02T03:04:05.678Z, 24 characters in UTC with milliseconds.
// Anything else gives 0, which stands for no usable time, as does a time before 1970. The length
// is tested first because the checks after it index into the text.
std::int64_t service_line_time(std::string_view text) {
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != '.' || text[23] != 'Z')
    return 0;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u, 20u, 21u, 22u})
    if (text[i] < '0' || text[i] > '9') return 0;
  const auto ms = time::parse_rfc3339(text);
  return ms && *ms > 0 ? *ms : 0;
}

std::vector<ServiceLine> service_log_lines() {
  std::vector<ServiceLine> out;
  for (const logs::Entry& e : logs::ring_snapshot()) {
    const int severity = e.level == logs::Level::Error ? 3 : e.level == logs::Level::Warn ? 2 : 1;
    out.push_back(ServiceLine{e.id, e.scope, e.message, service_line_time(e.ts), severity});
  }
  return out;
}

// Reads the whole ring each time and tells new lines by a cursor: the latest time seen and the ids
// seen at that time. The ids are needed because several lines can share one millisecond.
LogRead ServiceLogSource::look() {
  std::vector<ServiceLine> all = reader_ ? reader_() : std::vector<ServiceLine>{};
  // Sorting by time puts the newest line last, where the cursor is taken from; the id settles
  // equal times.
  std::sort(all.begin(), all.end(), [](const ServiceLine& a, const ServiceLine& b) {
    return a.time != b.time ? a.time < b.time : a.id < b.id;
  });
  LogRead out;
  auto ids_at = [&](std::int64_t t) {
    std::vector<std::string> ids;
    for (const auto& l : all)
      if (l.time == t) ids.push_back(l.id);
    return ids;
  };
  // The first look marks the present lines as seen and passes nothing on. On an empty log the
  // cursor is time 0 without ids.
  if (!cursor_) {
    const std::int64_t latest = all.empty() ? 0 : all.back().time;
    cursor_ = Cursor{latest, ids_at(latest)};
    return out;
  }
  // With a cursor of time 100 and id a, a ring of a at 100, b at 100 and c at 101 gives b and c,
  // and the cursor becomes 101 with c.
  for (const auto& l : all) {
    const bool fresh =
        l.time > cursor_->time ||
        (l.time == cursor_->time && std::find(cursor_->ids.begin(), cursor_->ids.end(), l.id) == cursor_->ids.end());
    // Lines the automations log themselves are left out; otherwise a trigger could fire on the log
    // of its own run.
    if (!fresh || l.component == "automation" || l.component == "automations") continue;
    out.lines.push_back(LogLine{l.time, "[" + l.component + "] " + l.message, level_of_severity(l.severity)});
  }
  // Uses all lines, those left out above included, so they are not looked at again. If the latest
  // time is unchanged, the new ids join the old ones. An empty ring leaves the cursor as it is.
  if (!all.empty()) {
    const std::int64_t latest = all.back().time;
    std::vector<std::string> ids = latest == cursor_->time ? cursor_->ids : std::vector<std::string>{};
    for (auto& id : ids_at(latest))
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    cursor_ = Cursor{latest, std::move(ids)};
  }
  log_read::cap_batch(out);
  return out;
}

// Tail lines carry no position, so new ones are found by comparing this look with the last. The
// first look only stores its lines, and a failed one leaves the last look in place for the next
// comparison.
Result<LogRead> TailSource::look() {
  auto now = tail_(kTailWindow);
  if (!now) return std::unexpected(now.error());
  LogRead out;
  if (last_) {
    const std::vector<std::string> fresh = log_read::new_tail_lines(*last_, *now);
    // If a full window is new, nothing ties it to the last look, so lines between the two may be
    // lost. After an empty look no note is made.
    if (!last_->empty() && fresh.size() >= kTailWindow)
      out.note = "the log moved on by more than a whole look; some lines may have been missed";
    for (const auto& l : fresh) out.lines.push_back(LogLine{std::nullopt, l, std::nullopt});
  }
  last_ = std::move(*now);
  return out;
}

// Also reaches sources resolved earlier, since they ask for the hooks at each read.
void set_tail_hooks(TailHooks hooks) {
  std::lock_guard lk(g_tail_mu);
  g_tails = std::move(hooks);
}

// Both functions keep their own copy of the handle. Without an engine or the hook they return an
// empty value, not an error, and resolve_source words the message for that.
ProjectStore engine_store(const trigger_sources::EngineHandle& engine) {
  ProjectStore s;
  s.repository_of = [engine](std::string_view project) -> Result<std::optional<fs::path>> {
    if (!engine || !engine->repository_of) return std::optional<fs::path>();
    return engine->repository_of(project);
  };
  s.deploy_targets_of = [engine](std::string_view project) -> Result<std::optional<std::vector<DeployTargetRef>>> {
    if (!engine || !engine->deploy_targets_of) return std::optional<std::vector<DeployTargetRef>>();
    return engine->deploy_targets_of(project);
  };
  return s;
}

// The minimum level is used just for Worker sources, whether named directly or through a deploy
// target; the other types read without it.
Result<ResolvedSource> resolve_source(const std::optional<std::string>& project, const SourceSpec& source,
                                      const ProjectStore& store, const EngineSettings& settings,
                                      std::optional<LogLevel> min_level) {
  const std::string& type = source.type;
  if (type == "rez-log") {
    auto state = std::make_shared<ServiceLogSource>(&service_log_lines);
    ResolvedSource out;
    out.interval = settings.ordinary;
    out.read = [state](std::int64_t) -> Result<LogRead> { return state->look(); };
    return out;
  }
  if (type == "service") {
    if (!source.id) return fail("a service source needs the service's id");
    return tail_source_of(
        [id = *source.id](std::size_t lines) -> Result<std::vector<std::string>> {
          const TailHooks h = tail_hooks();
          if (!h.service_tail) return fail("the local services' logs cannot be read by this service");
          return h.service_tail(id, lines);
        },
        settings);
  }
  if (type == "worker") {
    if (!source.id) return fail("a worker source needs the Worker's name");
    return worker_source_of(*source.id, min_level, settings);
  }
  if (type == "file") {
    if (!project) return fail(belongs_to_project("file"));
    // Starts as a success without a folder, so a store that lacks the function ends in the same
    // message as a project without a repository.
    Result<std::optional<fs::path>> folder = std::optional<fs::path>();
    if (store.repository_of) folder = store.repository_of(*project);
    if (!folder) return std::unexpected(folder.error());
    if (!*folder)
      return fail("project '" + *project +
                  "' has no repository folder to read a file from; set its repository in the Git tab");
    if (!source.path) return fail("a file source needs a path inside the project");
    auto file = FileReader::open(**folder, *source.path);
    if (!file) return std::unexpected(file.error());
    auto reader = std::make_shared<FileReader>(std::move(*file));
    ResolvedSource out;
    out.interval = settings.ordinary;
    out.read = [reader](std::int64_t) { return reader->read_new_lines(); };
    return out;
  }
  if (type == "deploy-target") {
    if (!project) return fail(belongs_to_project("deploy-target"));
    if (!source.id) return fail("a deploy-target source needs the target's id");
    // An outer error is passed on as it is, while an empty inner value means the project could not
    // be read. An empty list is a project without targets and fails at the search below.
    Result<std::optional<std::vector<DeployTargetRef>>> targets = std::optional<std::vector<DeployTargetRef>>();
    if (store.deploy_targets_of) targets = store.deploy_targets_of(*project);
    if (!targets) return std::unexpected(targets.error());
    if (!*targets) return fail("project '" + *project + "' could not be read");
    const auto it = std::find_if((*targets)->begin(), (*targets)->end(),
                                 [&](const DeployTargetRef& t) { return t.id == *source.id; });
    if (it == (*targets)->end()) return fail("project '" + *project + "' has no deploy target '" + *source.id + "'");
    // A Worker is read by the target's name, while the lookup above and this machine's logs go by
    // its id.
    if (it->kind == "worker") return worker_source_of(it->name, min_level, settings);
    if (it->kind == "this-machine")
      return tail_source_of(
          [project = *project, target = it->id](std::size_t lines) -> Result<std::vector<std::string>> {
            const TailHooks h = tail_hooks();
            if (!h.target_tail) return fail("this machine's app logs cannot be read by this service");
            return h.target_tail(project, target, lines);
          },
          settings);
    return fail("deploy target '" + it->id + "' is a " + it->kind +
                " target; REZ reads the logs of a this-machine target and of a Cloudflare Worker target only");
  }
  return fail("'" + type + "' is not a log source (rez-log, service, deploy-target, file, worker)");
}

bool admit() { return trigger_sources::allow_fire("log", clock::now_unix_ms()); }

}  // namespace rez::log_trigger
