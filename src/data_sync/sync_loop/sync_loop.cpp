/*
 * Two background loops share one DataSync state: the checkpoint loop turns local changes into
 * checkpoints, and the sync loop exchanges projects with the configured targets. Bus events mark
 * projects as changed, and the checkpoint loop records them once they are due, forced or ready for
 * a retry. Requests, target notices and the full-pass timer feed the sync schedule, whose due
 * pairs of target and project go through one turn after another. The sync loop's state is guarded
 * by loop_m, which is released before a target is contacted. start installs the state before it
 * spawns the loops; stop records waiting changes and attempts a last sync before it sets the stop
 * flag.
 */
#include "data_sync/sync_loop/sync_loop.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/clock/clock.hpp"
#include "service/bus/bus.hpp"
#include "base/fault/fault.hpp"
#include "base/time/time.hpp"
#include "data_sync/mod/mod.hpp"
#include "data_sync/mod/state.hpp"
#include "data_sync/selection/selection.hpp"
#include "data_sync/sync_loop/report.hpp"
#include "service/logs/logs.hpp"
#include "service/loops/supervise.hpp"
#include "service/runtime/runtime.hpp"
#include "store/handle/handle.hpp"
#include "store/machine/machine.hpp"
#include "store/text/names.hpp"
#include "store/watch/watch.hpp"
#include "sync/repo/adopt.hpp"
#include "sync/repo/upkeep.hpp"
#include "sync/runner/clone.hpp"
#include "sync/runner/turn.hpp"

namespace rez::data_sync {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kScope = "sync";

// Entries go under the same scope as the warnings here, but straight to write_entry, with the
// level and source spelled out.
void log_info(const std::string& message) {
  logs::write_entry(logs::Level::Info, logs::kServiceSource, kScope, message);
}

// The text of an exception on its way out of a guarded step.
std::string what_of(std::exception_ptr e) {
  // Rethrowing is how the type behind an exception_ptr is recovered; the second handler covers
  // thrown values that do not derive from std::exception. The pointer must not be null, since
  // rethrowing a null one is undefined.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "an exception that carries no text";
  }
}

// A fault caught in a guarded step: counted under its scope; its text.
std::string caught_fault(std::string_view scope) {
  // Call this from inside a catch block: outside one, current_exception is null and what_of has
  // nothing to rethrow.
  const std::string what = what_of(std::current_exception());
  fault::counted(scope, what);
  return what;
}

// Sleeps up to `limit` of the monotonic clock, waking early when stop is set.
void nap(DataSync& s, std::chrono::milliseconds limit) {
  // The time left is recomputed from the clock after each slice, so slices that oversleep do not
  // add up. With a limit of 120 ms the slices are about 50, 50 and 20 ms, and a stop is noticed
  // within one slice. Under a manual clock the thread sleeps 1 ms of real time and looks again,
  // because that clock does not follow the time slept. A zero or negative limit returns at once.
  const std::int64_t until = clock::monotonic_ms() + limit.count();
  for (std::int64_t left = limit.count(); !s.stop.load() && left > 0; left = until - clock::monotonic_ms())
    std::this_thread::sleep_for(std::chrono::milliseconds(clock::monotonic_is_manual() ? 1 : std::min<std::int64_t>(50, left)));
}

// Returns a copy, so a caller that looked it up under loop_m can go on using the target after
// releasing the lock, even if the configuration is replaced meanwhile.
std::optional<sync::targets::TargetConfig> find_configured(const LoopState& loop, const std::string& id) {
  for (const auto& t : loop.targets)
    if (t.id == id) return t;
  return std::nullopt;
}

// The three classes that are not failures are picked out first; what remains is read as a git
// failure kind. The min caps it at kLocal, so a larger number is not cast to a kind beyond that
// one.
schedule::TurnOutcome outcome_of(std::uint8_t cls) {
  if (cls == kDone) return schedule::TurnOutcome::ok();
  if (cls == kBusy) return schedule::TurnOutcome::busy();
  if (cls == kBlocked) return schedule::TurnOutcome::blocked();
  return schedule::TurnOutcome::failed(static_cast<sync::git::GitFailureKind>(std::min<std::uint8_t>(cls, kLocal)));
}

// Translates a request into the schedule's own event type. request and close_sync both go through
// here, so a new request kind needs its case here as well as in request.
schedule::Event event_of(const SyncRequest& r) {
  schedule::Event e;
  switch (r.kind) {
    case SyncRequest::Kind::StartUp: e.kind = schedule::Event::Kind::StartUp; break;
    case SyncRequest::Kind::Focus: e.kind = schedule::Event::Kind::Focus; break;
    case SyncRequest::Kind::SyncNow: e.kind = schedule::Event::Kind::SyncNow; break;
    case SyncRequest::Kind::Close: e.kind = schedule::Event::Kind::Close; break;
    case SyncRequest::Kind::Moved: e.kind = schedule::Event::Kind::Moved; break;
  }
  e.away = r.away;
  e.project = r.project;
  e.target = r.target;
  return e;
}

// Compares the settings of two targets. The list of seen projects is not compared, so a target
// that differs just in what has been seen counts as the same and use_targets leaves the schedule
// alone.
bool same_target(const sync::targets::TargetConfig& a, const sync::targets::TargetConfig& b) {
  return a.id == b.id && a.kind == b.kind && a.name == b.name && a.location == b.location &&
         a.enabled == b.enabled && a.autoPull == b.autoPull && a.layout == b.layout && a.marker == b.marker;
}

// The targets whose new projects the target-level pass brings in: those
// that bring them in by themselves (autoPull); the others wait for the
// person to pull.
void queue_all_targets(LoopState& loop) {
  // queued is a set, so a target that is already waiting is not looked at twice in the next loop
  // turn.
  for (const auto& t : loop.targets)
    if (t.autoPull) loop.queued.insert(t.id);
}

// ---- the sync turn -------------------------------------------------------------

struct Classified {
  // Starts out as a local failure, so a result that is returned without a class counts as failed
  // and not as done.
  std::uint8_t cls = kLocal;
  std::string state, message;
  std::optional<std::string> code;
  bool pushed = false;
};

// Builds the failed result for a class, capped at kLocal like in outcome_of. Class 0 gives the
// state "offline", class 1 "auth" and the rest "error"; loop_turn relies on that same 0 to pass
// over the target's other pairs. The code is derived from the capped class, so state and code
// agree.
Classified failure(std::uint8_t cls, std::string message) {
  Classified c;
  c.cls = std::min<std::uint8_t>(cls, kLocal);
  c.state = c.cls == 0 ? "offline" : c.cls == 1 ? "auth" : "error";
  c.message = std::move(message);
  c.code = class_code(c.cls);
  return c;
}

// Busy is a class of its own and not a failure: turn logs no warning for it, and outcome_of
// reports it to the schedule as busy. No code is set.
Classified busy_with(const sync::targets::TargetConfig& target) {
  Classified c;
  c.cls = kBusy;
  c.state = "busy";
  c.message = target.name + " is busy with this project; trying again in a moment";
  return c;
}

// Syncs one project with one target on the calling thread and returns the class of the result. The
// pair is announced to the schedule with begin, the work runs inside classify without loop_m held,
// and the result is written back under the lock with finish. Exceptions from classify are turned
// into a local failure, so they too reach finish. A target that is not configured returns kLocal
// before begin, leaving nothing to finish.
std::uint8_t turn(DataSync& s, const std::string& target_id, const std::string& project, std::string_view trigger,
                  bool check_remote) {
  std::optional<sync::targets::TargetConfig> target;
  {
    std::lock_guard lk(s.loop_m);
    target = find_configured(s.loop, target_id);
    if (!target) return kLocal;
    // begin and the in_flight entry are set under the lock that found the target, so other holders
    // of loop_m see both or neither. Both are undone together at the end of the turn.
    s.loop.schedule.begin(target_id, project);
    s.loop.in_flight[{target_id, project}] = std::string(trigger);
  }
  bus::notify_project(project, "sync");
  const auto started = Clock::now();
  bool was_backing_off = false;
  {
    std::lock_guard lk(s.loop_m);
    // Read before finish reports this turn's outcome to the schedule; afterwards the answer could
    // already reflect this turn instead of the ones before it.
    was_backing_off = s.loop.schedule.is_failing(target_id);
  }

  const fs::path folder = s.root / project;
  std::vector<guard::GuardHit> findings;
  // Does the sync itself and maps each way it can end to a Classified. The steps that come before
  // the target is contacted, such as preparing the repository or opening the store, fail as
  // kLocal, while connection errors keep the class derived from their git failure. Findings go out
  // through the captured vector, because Classified has no place for them.
  auto classify = [&]() -> Classified {
    if (auto made = ensure_repo(s, project); !made) return failure(kLocal, made.error());
    auto author = person_name(s);
    if (!author) return failure(kLocal, author.error());
    auto transport = sync::targets::connect_target(*target, author->device);
    if (!transport) return failure(failure_class(transport.error().failure), transport.error().text());
    auto reg = store::open_cached(s.root);
    if (!reg) return failure(kLocal, reg.error());
    auto handle = store::with_project(*reg, project);

    sync::runner::TargetSyncRequest req;
    req.project = project;
    req.folder = folder;
    req.target_id = target_id;
    req.identity = sync::SyncIdentity{author->device, author->person, project};
    // The handle is captured by value, so the callback has its own copy and does not refer to a
    // local of classify.
    req.clock = [handle] { return store::store_handle::next_stamp(*handle); };
    req.store_hooks = store_hooks(handle);
    req.provenance = journal_lookup(s, folder);
    // Pauses inside the runner go through nap, so setting stop cuts them short. The cast drops
    // fractions of a millisecond, so a pause below 1 ms does not sleep.
    req.sleeper = [&s](std::chrono::nanoseconds d) { nap(s, std::chrono::duration_cast<std::chrono::milliseconds>(d)); };
    req.quick_check = check_remote;
    if (check_remote) {
      // The heads are one answer for all projects of a target, kept for 20 s. When five projects
      // of one target are due together, the first turn fetches the heads and the others read the
      // cache, provided they begin within that time. The cached map is copied under the lock, and
      // the fetch is made without it.
      std::optional<std::map<std::string, std::string>> heads;
      {
        std::lock_guard lk(s.loop_m);
        if (auto it = s.loop.head_cache.find(target_id);
            it != s.loop.head_cache.end() && monotonic_now() - it->second.at < 20s)
          heads = it->second.heads;
      }
      if (!heads) {
        // A failed fetch is not an error of the turn: heads stays empty, no hint is set, and the
        // sync goes ahead without one.
        if (auto all = (*transport)->all_heads(); all) {
          heads = *all;
          std::lock_guard lk(s.loop_m);
          s.loop.head_cache[target_id] = LoopState::Heads{monotonic_now(), *all};
        }
      }
      if (heads) {
        if (auto it = heads->find(project); it != heads->end()) {
          req.hint = sync::runner::TargetSyncRequest::Hint::Known;
          req.known_head = it->second;
        } else {
          // The heads were obtained but do not list this project. That is a different statement
          // from having no heads, where the hint is left at its default.
          req.hint = sync::runner::TargetSyncRequest::Hint::Absent;
        }
      }
    }

    // Taken before the run and handed to forget afterwards, so that the number does not cover
    // writes journaled while the sync was going on. Reading it after the run would count those
    // writes as dealt with. Other results leave the journal as it is.
    const std::uint64_t seq = s.journal.sequence();
    auto result = sync::runner::sync_with_target(**transport, req);
    using K = sync::runner::TargetSyncResult::Kind;
    if (result.kind == K::Unchanged || result.kind == K::Synced) s.journal.forget(folder, seq);
    Classified c;
    switch (result.kind) {
      case K::Unchanged:
        c.cls = kDone;
        c.state = "unchanged";
        c.message = "up to date with " + target->name;
        return c;
      case K::Synced:
        // A run can end as Synced and still carry findings; it then counts as blocked, not done,
        // and the findings are kept for the project once the turn ends.
        if (!result.outcome.findings.empty()) {
          findings = result.outcome.findings;
          c.cls = kBlocked;
          c.state = "blocked";
          c.message = blocked_summary(findings.size());
          return c;
        }
        c.cls = kDone;
        c.state = "ok";
        c.message = report_summary(result.outcome);
        c.pushed = result.outcome.pushed;
        return c;
      case K::TargetFailed:
        // Busy and Unsupported are told apart first, since neither is classed by the git failure
        // kind: one becomes the busy result, the other a local failure.
        if (result.target_error.kind == sync::SyncError::Kind::Busy) return busy_with(*target);
        if (result.target_error.kind == sync::SyncError::Kind::Unsupported)
          return failure(kLocal, result.target_error.text());
        return failure(failure_class(result.target_error.failure), result.target_error.text());
      case K::RunFailed: {
        const auto& e = result.run_error;
        if (e.kind == sync::runner::RunError::Kind::Busy) return busy_with(*target);
        if (e.kind == sync::runner::RunError::Kind::Git) return failure(failure_class(e.git.kind), e.text());
        return failure(kLocal, e.text());
      }
    }
    // Reached just when the result's kind matches none of the cases above.
    return failure(kLocal, "the sync ended without an answer");
  };
  // A fault inside the turn ends only the turn: the pair is finished as a
  // failure, so the schedule takes it up again.
  Classified c;
  bool faulted = false;
  try {
    fault_point(s, "turn");
    c = classify();
  } catch (...) {
    // Keeps the general warning below from logging the same failure a second time. Findings are
    // cleared because classify may have filled them before it threw.
    faulted = true;
    findings.clear();
    c = failure(kLocal, "the sync stopped unexpectedly: " + caught_fault("sync turn"));
    logs::error_detail(kScope, project + " \u2194 " + target->name + ": " + c.message + "; it is tried again later");
  }
  const std::string at = time::now_rfc3339();
  if (!faulted && c.cls != kDone && c.cls != kBusy && c.cls != kBlocked)
    logs::warn(kScope, project + " \u2194 " + target->name + ": " + c.message);

  {
    std::lock_guard lk(s.loop_m);
    auto& loop = s.loop;
    // Findings are kept by project, not by pair. Done clears them, whichever target it was reached
    // with, while busy and failed turns leave the earlier entry standing, as they say nothing
    // about the content.
    if (c.cls == kBlocked) {
      loop.blocked[project] = std::move(findings);
    } else if (c.cls == kDone) {
      loop.blocked.erase(project);
    }
    // loop_turn drops queued entries of failing targets, so a target that recovers is queued again
    // here; otherwise its new projects would wait for the next full pass or request.
    if (was_backing_off && c.cls == kDone && target->autoPull) loop.queued.insert(target_id);
    loop.in_flight.erase({target_id, project});
    loop.schedule.finish(target_id, project, outcome_of(c.cls), monotonic_now());
    loop.statuses[{target_id, project}] =
        sync_status(target_id, project, at, c.state, c.message, c.code, c.pushed);
  }
  refresh_project(s, project);
  bus::notify_project(project, "sync");
  bus::notify("sync");
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
  if (took > 60s)
    logs::warn(kScope, project + ": a sync with " + target->name + " took " + std::to_string(took.count()) + " s");
  // loop_turn reads this: class 0 makes it skip the target's remaining pairs for that turn.
  return c.cls;
}

// ---- bringing projects in ------------------------------------------------------

Result<std::string, std::string> bring_in_one(DataSync& s, const sync::targets::TargetConfig& target,
                                              const std::string& project) {
  // A name from the target becomes a folder only when it is a plain name.
  if (!store::is_valid_slug(project)) return std::unexpected<std::string>("'" + project + "' is not a project name");
  // Clones one project from the target into the root and returns its head. The steps up to the
  // clone end the call with an error. After the clone the project is here, so a failure to prepare
  // the repository or to mark it as seen is logged and the head is still returned.
  auto author = person_name(s);
  if (!author) return std::unexpected(author.error());
  auto transport = sync::targets::connect_target(target, author->device);
  if (!transport) return std::unexpected(transport.error().text());
  const sync::SyncIdentity identity{author->device, author->person, project};
  std::string head;
  {
    // Held just around the clone; the braces end it before the repository is prepared and the
    // project is announced.
    SuppressWrites quiet;
    auto cloned = sync::runner::clone_project(**transport, target.id, s.root, project, identity);
    if (!cloned) return std::unexpected(cloned.error().text());
    head = *cloned;
  }
  // The clone is a data repository already; this registers the merge tool
  // and the identity of this machine.
  if (auto made = ensure_repo(s, project); !made) logs::warn(kScope, made.error());
  if (auto reg = store::open_cached(s.root); reg) {
    if (auto seen = sync::targets::mark_seen(*(*reg)->machine_db, target.id, project); !seen)
      logs::warn(kScope, seen.error());
  }
  refresh_project(s, project);
  bus::notify_project(project, "sync");
  bus::notify("projects");
  bus::notify("sync");
  return head;
}

// Brings in the projects a target offers that are neither here nor seen before, and returns the
// names of those that arrived. A store that does not open, an unknown target or one that cannot be
// listed gives an empty list, the same answer as nothing new.
std::vector<std::string> bring_in_pass(DataSync& s, const std::string& target_id, bool throttle) {
  {
    std::lock_guard lk(s.loop_m);
    const auto now = monotonic_now();
    auto it = s.loop.last_look.find(target_id);
    // The time is noted before the look, so a look that fails also counts. After a look at 0 s, a
    // throttled call at 29 s returns empty and one at 30 s goes ahead. Unthrottled calls skip the
    // test but still move the time forward.
    if (throttle && it != s.loop.last_look.end() && now - it->second < 30s) return {};
    s.loop.last_look[target_id] = now;
  }
  auto reg = store::open_cached(s.root);
  if (!reg) return {};
  auto& db = *(*reg)->machine_db;
  auto config = sync::targets::find_target(db, target_id);
  if (!config) return {};
  auto transport = sync::targets::connect_target(*config, (*reg)->device_id);
  if (!transport) return {};
  auto offered = (*transport)->list_projects();
  if (!offered) return {};
  const auto present = read_dir_sorted(s.root);
  const std::set<std::string> here(present.begin(), present.end());
  const std::set<std::string> seen(config->seen.begin(), config->seen.end());
  std::vector<std::string> brought, new_seen;
  for (const auto& project : *offered) {
    if (s.stop.load()) break;
    // Presence is judged by name among the entries of the root. Such a project is remembered as
    // seen, so that removing it here later does not bring it back through this pass.
    if (here.contains(project)) {
      new_seen.push_back(project);
      continue;
    }
    if (seen.contains(project)) continue;  // removed here on purpose
    if (!store::is_valid_slug(project)) {
      logs::warn(kScope, config->name + " offers a project named '" + project +
                             "', which is not a project name here; it is left where it is");
      continue;
    }
    // A project that fails here is not marked as seen and so is tried again on the next pass. One
    // that succeeds was marked by bring_in_one and need not go into new_seen.
    auto head = bring_in_one(s, *config, project);
    if (!head) {
      logs::warn(kScope, "could not bring in " + project + " from " + config->name + ": " + head.error());
      continue;
    }
    brought.push_back(project);
  }
  // Runs after a stop as well, so what was found before the loop broke off is still marked.
  for (const auto& project : new_seen) {
    if (seen.contains(project)) continue;
    if (auto marked = sync::targets::mark_seen(db, target_id, project); !marked) logs::warn(kScope, marked.error());
  }
  return brought;
}

// ---- requests --------------------------------------------------------------------

void request(DataSync& s, const SyncRequest& r) {
  {
    std::lock_guard lk(s.loop_m);
    auto& loop = s.loop;
    auto projects = project_list(s, loop);
    switch (r.kind) {
      case SyncRequest::Kind::StartUp:
      case SyncRequest::Kind::Focus:
      case SyncRequest::Kind::SyncNow:
        loop.full_pass = true;
        queue_all_targets(loop);
        break;
      case SyncRequest::Kind::Moved:
        // A project that is already a folder here needs no target-level pass; the event given to
        // the schedule below covers it. One that is not here yet has to be brought in first, so
        // its target is queued.
        if (r.project && !fs::is_directory(s.root / *r.project)) loop.queued.insert(r.target);
        break;
      case SyncRequest::Kind::Close: break;
    }
    loop.schedule.handle_event(event_of(r), monotonic_now(), projects);
  }
  // Rung after the lock is released, so the woken loop does not run straight into it.
  s.loop_bell.ring();
}

// ---- the notify threads ------------------------------------------------------------

// One thread listens for other machines' notices on every target of a
// configuration: each target's notifier is looked at in turn, then the
// thread naps, so however many targets there are they hold one thread of
// the blocking pool between them. A target that cannot be reached, has no
// notices or stopped listening is tried again after a pause; the thread
// ends when the configuration changes.
void notify_thread(StatePtr s, std::vector<sync::targets::TargetConfig> targets, std::uint64_t epoch) {
  // load_configuration raises the epoch on a reload, which is how a thread with an outdated target
  // list learns that it should end.
  auto same_epoch = [&] {
    std::lock_guard lk(s->loop_m);
    return s->loop.epoch == epoch;
  };
  struct Listening {
    sync::targets::TargetConfig target;
    std::unique_ptr<sync::TargetNotifier> notifier;
    std::string device;         // this machine, whose own notices are passed over
    std::int64_t next_try = 0;  // monotonic ms
  };
  std::vector<Listening> all;
  for (auto& t : targets) all.push_back({std::move(t), nullptr, {}, 0});
  auto listen = [&](Listening& l, std::int64_t now) {
    if (!l.notifier) {
      if (now < l.next_try) return;
      // Set before the attempt, so each early return below leaves a pause of 5 s without setting
      // it again.
      l.next_try = now + 5000;
      fault_point(*s, "notifier");
      auto reg = store::open_cached(s->root);
      if (!reg) return;
      l.device = (*reg)->device_id;
      auto transport = sync::targets::connect_target(l.target, l.device);
      if (!transport) return;
      // A target without notices is looked at on the schedule.
      auto notifier = (*transport)->open_notifier(std::nullopt);
      if (!notifier) return;
      l.notifier = std::move(*notifier);
    }
    // A wait of zero polls without blocking, so one quiet target does not hold up the others. An
    // open notifier is polled roughly every 250 ms, plus the time the other targets take. If the
    // poll fails, the notifier is dropped and reopened after 1 s.
    auto changes = l.notifier->wait(0ms);
    if (!changes) {
      l.notifier.reset();
      l.next_try = now + 1000;
      return;
    }
    for (const auto& c : *changes) {
      // Skipping notices from this device keeps its own pushes from setting off another sync here.
      if (c.kind != sync::TargetChange::Kind::Moved || c.by == l.device || c.project.empty()) continue;
      SyncRequest r;
      r.kind = SyncRequest::Kind::Moved;
      r.project = c.project;
      r.target = l.target.id;
      request(*s, r);
    }
  };
  while (!s->stop.load() && same_epoch()) {
    for (auto& l : all) {
      // Checked again before each target, because connecting to the previous one may have taken
      // long enough for a stop or a new configuration to arrive.
      if (s->stop.load() || !same_epoch()) return;
      try {
        listen(l, clock::monotonic_ms());
      } catch (...) {
        // Listened for again after the pause, as after a target that could
        // not be reached.
        l.notifier.reset();
        l.next_try = clock::monotonic_ms() + 5000;
        logs::error_detail(kScope, "the notifier of " + l.target.name + " stopped unexpectedly (" +
                                       caught_fault("sync notifier") + "); it starts again in 5 s");
      }
    }
    nap(*s, 250ms);
  }
}

// The projects "sync.projects" leaves out on this machine (excluded or private).
std::set<std::string> left_out_projects(store::store_db::StoreDb& db) {
  const Selection sel = read_selection(db);
  std::set<std::string> out(sel.excluded.begin(), sel.excluded.end());
  out.insert(sel.private_.begin(), sel.private_.end());
  return out;
}

// ---- the sync loop ---------------------------------------------------------------------

void load_configuration(const StatePtr& sp) {
  DataSync& s = *sp;
  bool was_initialised = false;
  {
    std::lock_guard lk(s.loop_m);
    // Noted before the settings are read: if they change during the read, the generations differ
    // again and the next turn reloads. Noted afterwards, such a change could go unnoticed.
    s.loop.applied_generation = s.generation.load();
    was_initialised = s.loop.initialised;
  }
  if (auto reg = store::open_cached(s.root); reg) {
    auto& db = *(*reg)->machine_db;
    std::vector<sync::targets::TargetConfig> targets;
    for (auto& t : sync::targets::load_sync_targets(db))
      if (t.enabled) targets.push_back(std::move(t));
    std::set<std::string> left_out = left_out_projects(db);
    const auto times = schedule_timings(read_schedule_config(db));
    std::uint64_t epoch = 0;
    {
      std::lock_guard lk(s.loop_m);
      auto& loop = s.loop;
      const auto now = monotonic_now();
      loop.schedule.update_times(times, now);
      std::vector<schedule::ScheduleTarget> sched_targets;
      std::set<std::string> ids;
      for (const auto& t : targets) {
        sched_targets.push_back({t.id, t.kind == "folder"});
        ids.insert(t.id);
      }
      loop.schedule.set_targets(std::move(sched_targets));
      // The key's first part is the target id, so this drops the statuses of targets that were
      // removed or switched off.
      std::erase_if(loop.statuses, [&](const auto& kv) { return !ids.contains(kv.first.first); });
      loop.targets = targets;
      loop.left_out = std::move(left_out);
      // The cached project list was built under the old configuration and must not outlive it.
      loop.project_cache.clear();
      loop.project_cache_at.reset();
      // A reload puts the timed full pass one whole interval away. The first full pass after the
      // start does not wait for it, as the StartUp request below sets full_pass itself.
      loop.next_full = schedule::later(now, times.interval);
      // Raised even when no target is left: the old listener then ends and no new one is started.
      epoch = ++loop.epoch;
    }
    // Listens on the blocking pool until the configuration changes.
    if (!targets.empty()) runtime::spawn_blocking([sp, targets, epoch] { notify_thread(sp, targets, epoch); });
  }
  {
    std::lock_guard lk(s.loop_m);
    s.loop.initialised = true;
  }
  for (const auto& name : read_dir_sorted(s.root))
    if (store::projects::has_project_file(s.root, name)) refresh_project(s, name);
  // Sent for the first load of a state; later reloads do not repeat the start-up event.
  if (!was_initialised) request(s, SyncRequest{SyncRequest::Kind::StartUp, {}, std::nullopt, {}});
}

// One round of the sync loop: reload if needed, bring in new projects, run the full pass if one
// was asked for, then sync the pairs that are due and wait. With sync off it does none of this and
// looks again after at most about 3 s.
void loop_turn(const StatePtr& sp) {
  DataSync& s = *sp;
  fault_point(s, "loop turn");
  if (!s.enabled.load()) {
    s.loop_bell.wait(3s);
    return;
  }
  bool reload = false;
  {
    std::lock_guard lk(s.loop_m);
    reload = !s.loop.initialised || s.loop.applied_generation != s.generation.load();
  }
  if (reload) load_configuration(sp);

  std::vector<std::string> picked;
  bool full = false;
  {
    std::lock_guard lk(s.loop_m);
    auto& loop = s.loop;
    const auto now = monotonic_now();
    if (now >= loop.next_full) {
      loop.next_full = schedule::later(now, loop.schedule.times().interval);
      loop.full_pass = true;
      queue_all_targets(loop);
    }
    const auto failing = loop.schedule.failing_targets();
    // Walks the configured targets rather than the queue, so ids of targets that no longer exist
    // fall out. Failing targets are left out too, and clearing the queue drops their entries; turn
    // queues an autoPull target again once it recovers.
    for (const auto& t : loop.targets)
      if (loop.queued.contains(t.id) && std::find(failing.begin(), failing.end(), t.id) == failing.end())
        picked.push_back(t.id);
    loop.queued.clear();
    // Read and reset under one lock, so a request that arrives after this point sets the flag for
    // the next turn and is not lost.
    full = std::exchange(loop.full_pass, false);
  }
  for (const auto& t : picked) {
    if (s.stop.load()) return;
    (void)bring_in_pass(s, t, false);
  }
  if (full) bundles::full_pass();

  std::vector<schedule::SyncAction> due;
  std::chrono::milliseconds wait = 10s;
  {
    std::lock_guard lk(s.loop_m);
    auto& loop = s.loop;
    auto projects = project_list(s, loop);
    const auto now = monotonic_now();
    std::chrono::milliseconds cap = 10s;
    // Without targets there are no pairs to ask for, and the longer cap of 10 s applies.
    if (!loop.targets.empty()) {
      due = loop.schedule.tick(now, projects);
      cap = 1s;
    }
    const auto next = std::chrono::duration_cast<std::chrono::milliseconds>(loop.schedule.next_wake(now));
    // Keeps the wait between 100 ms and the cap. With targets, a next wake in 30 ms becomes 100
    // ms, 700 ms stays, and 4 s becomes 1 s. The lower bound keeps the loop from spinning when
    // something is due at once.
    wait = next < 100ms ? 100ms : next > cap ? cap : next;
  }
  std::set<std::string> offline;
  for (const auto& pair : due) {
    if (s.stop.load() || !s.enabled.load()) break;
    // Once a target has answered with class 0, its other pairs in this batch are passed over
    // instead of each running into the same failure. Pairs of other targets still run.
    if (offline.contains(pair.target)) continue;
    const auto cls = turn(s, pair.target, pair.project, schedule::reason_text(pair.reason), pair.look_first);
    if (cls == 0) offline.insert(pair.target);
  }
  s.loop_bell.wait(wait);
}

// What a test puts between the loops' passes, outside their own catch.
void loop_fault_point(const DataSync& s, std::string_view step) {
  if (auto hook = s.loop_fault_hook.load(std::memory_order_acquire)) hook(step);
}

// One turn of the sync loop; a fault inside it is logged and the loop goes on.
void sync_loop_pass(const StatePtr& sp) {
  try {
    loop_turn(sp);
  } catch (...) {
    logs::error_detail(kScope, "the sync loop stopped unexpectedly in one turn; it goes on (" +
                                   caught_fault("sync loop") + ")");
    // The pause keeps a fault that repeats each turn from filling the log without a break; a stop
    // ends it early.
    nap(*sp, 2s);
  }
}

// The sync loop's body: its turns, each on the blocking pool, until stop.
boost::asio::awaitable<void> sync_loop_body(StatePtr sp) {
  // Each job is awaited as a named value: g++ 12 destroys some temporaries
  // of a co_await expression twice.
  auto sweep = [sp] {
    try {
      if (const auto removed = sync::repo::sweep_staging(sp->root); removed > 0)
        log_info("removed " + std::to_string(removed) +
                 " leftover folder(s) of a bundle or a clone that a killed REZ left in .rez");
    } catch (...) {
      logs::warn(kScope, "the leftovers in .rez were not looked at: " + caught_fault("sync loop"));
    }
  };
  auto swept = runtime::run_blocking(std::move(sweep));
  co_await std::move(swept);
  while (!sp->stop.load()) {
    loop_fault_point(*sp, "sync loop");
    auto pass = [sp] { sync_loop_pass(sp); };
    auto turned = runtime::run_blocking(std::move(pass));
    co_await std::move(turned);
  }
}

// ---- the checkpoint thread -----------------------------------------------------------

void checkpoint_one(DataSync& s, const std::string& project, const std::string& reason) {
  // Records one project's changes. The caller has already taken the project out of the pending
  // schedule, so each way of not succeeding has to note the change again, or it would not be tried
  // until something else changed.
  try {
    fault_point(s, "checkpoint");
    auto r = checkpoint(s, project, reason);
    if (!r) {
      logs::warn(kScope, project + ": checkpoint failed: " + r.error());
      note_change_at(s, project, s.now());
    } else if (r->busy || r->skipped == "Locked") {
      // The sync lock, or git's index lock (a git of another process at
      // work in the repository): the changes wait for the retry.
      s.checkpoints_refused.fetch_add(1);
      note_change_at(s, project, s.now());
      std::lock_guard lk(s.retry_m);
      // Both entries are needed: the noted change makes the project pending again, and the retry
      // brings it up after 2 s instead of the full quiet time. A refusal at 10 s is thus taken up
      // from 12 s on. If the project is no longer pending by then, checkpoint_pass skips it.
      s.retries.emplace_back(s.now() + 2s, project);
    }
  } catch (...) {
    set_state(s, project, "error", std::string("the checkpoint stopped unexpectedly"));
    logs::error_detail(kScope, project + ": the checkpoint panicked; it is tried again after the quiet time (" +
                                   caught_fault("sync checkpoint") + ")");
    note_change_at(s, project, s.now());
  }
}

void note_every_project(DataSync& s) {
  const auto now = s.now();
  for (const auto& name : read_dir_sorted(s.root))
    if (store::projects::has_project_file(s.root, name)) note_change_at(s, name, now);
}

// Notes the data changes among the bus events after the cursor (every
// project when events were lost); whether a "hooks" event was among them.
bool take_bus_events(DataSync& s, std::uint64_t& cursor) {
  bool hooks = false;
  auto since = bus::events_since(cursor, 512);
  if (std::holds_alternative<bus::Gap>(since)) {
    // The head is read before the projects are noted, so an event published in between lies after
    // the cursor and is read next time.
    cursor = bus::head();
    note_every_project(s);
  } else {
    for (const auto& ev : std::get<std::vector<bus::ChangeNotice>>(since)) {
      cursor = std::max(cursor, ev.seq);
      if (ev.entity == "hooks") hooks = true;
      // is_data_change comes first because it establishes that the event has a project, which the
      // second half dereferences.
      if (is_data_change(ev) && store::projects::has_project_file(s.root, *ev.project))
        note_change_at(s, *ev.project, s.now());
    }
  }
  // Published for stop, which continues reading from here on another thread.
  s.bus_cursor.store(cursor);
  return hooks;
}

// Where the checkpoint loop is: the bus cursor it reads from and whether
// every project is to be looked at on its next pass.
struct CheckpointCursor {
  std::uint64_t cursor = 0;
  bool look_at_all = true;
};

// One pass of the checkpoint loop, its wait for the next included; a fault
// inside it is logged and the loop goes on.
void checkpoint_pass(DataSync& s, CheckpointCursor& at) {
  auto& cursor = at.cursor;
  try {
    if (!s.enabled.load()) {
      // While sync is off, the cursor is moved to the head after each wait, so events published
      // meanwhile are passed over and do not pile up.
      s.checkpoint_bell.wait(5s);
      cursor = bus::head();
      s.bus_cursor.store(cursor);
      return;
    }
    fault_point(s, "checkpoint pass");
    if (std::exchange(at.look_at_all, false)) note_every_project(s);
    const bool hooks_pass = take_bus_events(s, cursor);

    std::vector<std::pair<std::string, std::string>> list;
    {
      std::vector<std::string> names;
      {
        std::lock_guard lk(s.forced_m);
        names = std::exchange(s.forced, {});
      }
      // Where these locks are held together the order is forced_m, schedule_m, retry_m. Keep to it
      // in new code, as taking them the other way round can deadlock. Here forced_m has been
      // released before schedule_m is taken.
      std::lock_guard sk(s.schedule_m);
      {
        std::lock_guard rk(s.retry_m);
        const auto now = s.now();
        for (auto it = s.retries.begin(); it != s.retries.end();) {
          if (it->first <= now) {
            names.push_back(it->second);
            it = s.retries.erase(it);
          } else {
            ++it;
          }
        }
      }
      // A hooks event cuts the quiet time short for all pending projects when checkpoints on steps
      // are switched on.
      if (hooks_pass && s.checkpoint_on_steps.load())
        for (auto& p : s.checkpoints.pending()) names.push_back(std::move(p));
      // A project can be forced, ready for a retry and pending at once. Forced {b} with retries
      // {a, b} becomes {a, b}, one checkpoint each.
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      for (auto& n : names)
        if (s.checkpoints.take_if_pending(n)) list.emplace_back(std::move(n), hooks_pass ? "step" : "flush");
      for (auto& n : s.checkpoints.take_due(s.now())) list.emplace_back(std::move(n), "idle");
    }
    for (const auto& [project, reason] : list) {
      if (s.stop.load()) break;
      checkpoint_one(s, project, reason);
    }

    bool idle = false;
    {
      std::lock_guard fk(s.forced_m);
      std::lock_guard sk(s.schedule_m);
      std::lock_guard rk(s.retry_m);
      // All three are read with their locks held together, so a project moving from one to another
      // is not missed. With any work waiting the next look comes after 250 ms, otherwise after 1
      // s.
      idle = s.forced.empty() && s.checkpoints.empty() && s.retries.empty();
    }
    s.checkpoint_bell.wait(idle ? 1000ms : 250ms);
  } catch (...) {
    logs::error_detail(kScope, "the checkpoint thread stopped unexpectedly in one pass; it goes on (" +
                                   caught_fault("sync checkpoint pass") + ")");
    nap(s, 1s);
  }
}

// The checkpoint loop's body: its passes, each on the blocking pool, until
// stop. A run starts from the bus's head and looks at every project once:
// what an earlier run wrote and could not record has no event any more.
boost::asio::awaitable<void> checkpoint_body(StatePtr sp) {
  auto at = std::make_shared<CheckpointCursor>();
  // Set before the first pass. That pass notes every project, so starting at the head does not
  // leave out changes from before it.
  at->cursor = bus::head();
  sp->bus_cursor.store(at->cursor);
  while (!sp->stop.load()) {
    loop_fault_point(*sp, "checkpoint loop");
    auto pass = [sp, at] { checkpoint_pass(*sp, *at); };
    auto passed = runtime::run_blocking(std::move(pass));  // named: see sync_loop_body
    co_await std::move(passed);
  }
}

// ---- stop ------------------------------------------------------------------------------

void close_sync(StatePtr sp, std::shared_ptr<std::promise<void>> done) {
  // Feeds the close event to the schedule and runs what tick then returns. It works on a blocking
  // thread while stop waits on the promise, with a time limit. The shared pointers keep state and
  // promise alive if stop gives up first.
  DataSync& s = *sp;
  try {
    fault_point(s, "close sync");
    std::vector<schedule::SyncAction> due;
    {
      std::lock_guard lk(s.loop_m);
      auto& loop = s.loop;
      if (!loop.targets.empty()) {
        auto projects = project_list(s, loop);
        const auto now = monotonic_now();
        loop.schedule.handle_event(event_of(SyncRequest{SyncRequest::Kind::Close, {}, std::nullopt, {}}), now,
                                   projects);
        due = loop.schedule.tick(now, projects);
      }
    }
    for (const auto& pair : due) (void)turn(s, pair.target, pair.project, "close", pair.look_first);
  } catch (...) {
    logs::error_detail(kScope, "the last sync before closing stopped unexpectedly: " + caught_fault("sync close"));
  }
  // Outside the try block, so a fault above still releases stop from its wait.
  done->set_value();
}

}  // namespace

// Decides which bus events lead to a checkpoint: they must name a project, not stem from sync
// itself, and not belong to one of the listed entities. Letting sync's own events through would
// make each sync call for another checkpoint.
bool is_data_change(const bus::ChangeNotice& event) {
  static const std::set<std::string, std::less<>> kLeftOut = {"git",      "tabs",      "sync",      "hooks",
                                                              "sessions", "worktrees", "quarantine"};
  return event.project && !event.project->empty() && event.source != "sync" && !kLeftOut.contains(event.entity);
}

schedule::ScheduleConfig read_schedule_config(store::store_db::StoreDb& db) {
  auto v = store::store_db::get_setting(db, "sync.schedule");
  // A setting that cannot be read is treated like one that is not set.
  return schedule::config_from_setting(v ? *v : std::nullopt);
}

schedule::ScheduleTimes schedule_timings(const schedule::ScheduleConfig& config) {
  return schedule::times_from(config);
}

void start(const fs::path& root) {
  const auto debounce = env_millis("REZ_SYNC_DEBOUNCE_MS").value_or(30s);
  const auto max_defer = env_millis("REZ_SYNC_MAX_DEFER_MS").value_or(300s);
  // The longest deferral is raised to at least the quiet time. With a debounce of 600 s and the
  // default deferral of 300 s, both become 600 s.
  auto state = std::make_shared<DataSync>(root, debounce, std::max(max_defer, debounce));
  // If the state is not installed, no observer is set and no loop is started for it.
  if (!install(state)) return;
  std::error_code ec;
  if (fs::exists(root / ".rez" / "rez.sqlite", ec)) {
    if (auto reg = store::open_cached(root); reg) {
      auto v = store::store_db::get_setting(*(*reg)->machine_db, "sync.enabled");
      // Any value other than "1", a missing setting and a failed read all leave sync off.
      state->enabled.store(v && *v && **v == "1");
    }
  }
  store::watch::set_write_observer([state](const fs::path& path) { record_write(*state, path); });
  loops::spawn_loop("data-sync", [state] { return checkpoint_body(state); });
  loops::spawn_loop("data-sync-loop", [state] { return sync_loop_body(state); });
}

void stop(std::chrono::milliseconds limit) {
  auto sp = instance();
  if (!sp) return;
  DataSync& s = *sp;
  // With sync off there is nothing to record and nothing to send: the
  // threads stay idle on their bells.
  if (!s.enabled.load()) return;
  {
    // One deadline covers the checkpoints and the last sync together, so time spent on the first
    // is taken from the second.
    const auto deadline = Clock::now() + limit;
    // The changes published since the checkpoint thread last looked wait too.
    std::uint64_t cursor = s.bus_cursor.load();
    while (cursor < bus::head()) {
      const auto before = cursor;
      (void)take_bus_events(s, cursor);
      // Stops when a read makes no progress, which would otherwise repeat forever. One call reads
      // up to 512 events, so 1200 waiting events take three calls.
      if (cursor == before) break;
    }
    std::vector<std::string> waiting;
    {
      std::lock_guard lk(s.schedule_m);
      // Takes all pending projects, whether or not their quiet time is over.
      waiting = s.checkpoints.take_all();
    }
    for (const auto& project : waiting) {
      while (Clock::now() < deadline) {
        try {
          fault_point(s, "checkpoint");
          auto r = checkpoint(s, project, "close");
          if (!r) {
            logs::warn(kScope, project + ": checkpoint failed: " + r.error());
            break;
          }
          // A busy repository or a locked index is tried again every 100 ms until the deadline;
          // any other answer ends the attempts for this project, and the next one follows.
          if (!r->busy && r->skipped != "Locked") break;
        } catch (...) {
          logs::error_detail(kScope, project + ": the close checkpoint stopped unexpectedly: " +
                                         caught_fault("sync checkpoint"));
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    runtime::spawn_blocking([sp, done] { close_sync(sp, done); });
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    (void)finished.wait_for(std::max<std::chrono::milliseconds>(left, 1s));
  }
  // Set after the last sync was waited for, because nap returns at once when stop is set and the
  // runner's pauses would be cut. The bells come afterwards, so the woken loops find the flag
  // already set.
  s.stop.store(true);
  s.checkpoint_bell.ring();
  s.loop_bell.ring();
}

void request_sync(const SyncRequest& r) {
  if (auto s = instance()) request(*s, r);
}

// Runs a turn on the caller's thread, outside the sync loop, and blocks until it ends. Without a
// running instance the answer is kLocal, the same as for a target that is not configured.
std::uint8_t sync_turn(const std::string& target, const std::string& project, std::string_view trigger,
                       bool check_remote) {
  auto s = instance();
  if (!s) return kLocal;
  return turn(*s, target, project, trigger, check_remote);
}

// Replaces the loop's targets with the enabled ones from the list. Order counts in the comparison,
// and an equal list leaves the schedule untouched. Statuses and the epoch are not changed here, so
// the notify thread keeps its own list until load_configuration runs.
void use_targets(const std::vector<sync::targets::TargetConfig>& targets) {
  auto s = instance();
  if (!s) return;
  std::vector<sync::targets::TargetConfig> enabled_ones;
  for (const auto& t : targets)
    if (t.enabled) enabled_ones.push_back(t);
  std::lock_guard lk(s->loop_m);
  auto same = [&] {
    if (enabled_ones.size() != s->loop.targets.size()) return false;
    for (std::size_t i = 0; i < enabled_ones.size(); ++i)
      if (!same_target(enabled_ones[i], s->loop.targets[i])) return false;
    return true;
  };
  if (same()) return;
  std::vector<schedule::ScheduleTarget> sched;
  for (const auto& t : enabled_ones) sched.push_back({t.id, t.kind == "folder"});
  // The schedule and the loop's target list change under one lock, so loop_turn does not get due
  // pairs for targets that the list no longer holds.
  s->loop.schedule.set_targets(std::move(sched));
  s->loop.targets = std::move(enabled_ones);
}

std::vector<std::string> bring_in_new(const std::string& target, bool throttle) {
  auto s = instance();
  if (!s) return {};
  return bring_in_pass(*s, target, throttle);
}

// Brings in one project by name. Unlike the pass over a whole target it does not look at the seen
// list, so a project that was removed here can be fetched again this way. The target is looked up
// in the store, not in the loop's enabled targets.
Result<std::string, std::string> bring_in(const std::string& target, const std::string& project) {
  auto s = instance();
  if (!s) return std::unexpected<std::string>("sync is not running in this service");
  auto reg = store::open_cached(s->root);
  if (!reg) return std::unexpected(reg.error());
  auto config = sync::targets::find_target(*(*reg)->machine_db, target);
  if (!config) return std::unexpected<std::string>("no sync target " + target);
  return bring_in_one(*s, *config, project);
}

}  // namespace rez::data_sync
