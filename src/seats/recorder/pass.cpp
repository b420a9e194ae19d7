/*
 * Decides which agent runs are ready for a work record and has them written. A pass moves queued
 * events and recently changed sessions into the shared pending table, picks the due entries, takes
 * them out one at a time and records them from their session, seat end or report. Each is then
 * remembered as recorded, put back for a later try or dropped. The table is touched only under its
 * mutex, which is not held while a record is made. A background thread repeats the pass on a wake
 * or after a wait.
 */
#include "seats/recorder/pass.hpp"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "seats/agent_changes/snapshot.hpp"
#include "seats/recorder/record.hpp"
#include "seats/recorder/tables.hpp"
#include "base/clock/clock.hpp"
#include "base/fault/fault.hpp"
#include "service/loops/registry.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime_threads/threads.hpp"

namespace fs = std::filesystem;

namespace rez::recorder {

std::string PassCounts::line() const {
  return "recorded " + std::to_string(recorded) + " run(s), indexed " + std::to_string(indexed) + " more, " +
         std::to_string(unchanged) + " unchanged, " + std::to_string(skipped) + " skipped, " +
         std::to_string(failed) + " failed, " + std::to_string(unresolved) + " unresolved, " +
         std::to_string(dropped) + " dropped, " + std::to_string(waiting) + " waiting";
}

namespace {

using Kind = RecorderEvent::Kind;

std::map<std::string, claude_sessions::SessionSummary> by_key(const claude_sessions::SessionIndex& idx) {
  std::map<std::string, claude_sessions::SessionSummary> out;
  for (const auto& r : idx.rows) {
    if (!session_text_ok(r.id)) continue;
    // emplace keeps the first row when two share a key.
    out.emplace(SessionKey{r.agent, r.id}.text(), r);
  }
  return out;
}

}  // namespace

PassCounts pass(const fs::path& root, const Listing& listing_in) {
  // An empty `listing_in` means the real session listing; a caller may supply its own.
  const Listing listing = listing_in ? listing_in : Listing([](bool force) { return claude_sessions::list_sessions(force); });
  PassCounts counts;
  // Read once, so that every comparison and retry time of this pass uses the same moment.
  const std::int64_t now = clock::now_unix_ms();
  auto sessions = by_key(listing(false));
  auto events = take_queue();
  auto& t = tables();
  std::vector<PendingSession> due;
  {
    std::lock_guard lk(t.m);
    for (auto& e : events) {
      if (!session_text_ok(e.session)) continue;
      // A stop hook ends a turn, not the run: it only refreshes the entry, which then has to stay
      // quiet for kQuietMs. The other kinds mark the run as ended, which makes that wait
      // unnecessary.
      if (e.kind == Kind::HookStop) {
        touch_pending(t, e.agent, e.session, e.at);
        continue;
      }
      auto& p = pending_entry(t, e.agent, e.session, e.at);
      p.ended = true;
      // Written only when the event carries one, so a seat end and a report that arrive separately
      // meet in one entry.
      if (e.seat) p.seat_end = std::move(e.seat);
      if (e.report) p.done_report = std::move(e.report);
    }
    // Also catches sessions that sent no event; the added 1 makes the window include its last
    // millisecond.
    for (const auto& [key, s] : sessions)
      if (now - s.modified_at < kActiveWindowMs + 1) touch_pending(t, s.agent, s.id, s.modified_at);
    // Copies are taken because the lock is released before they are used.
    for (const auto& [key, p] : t.pending)
      if (p.next_attempt_at <= now && (p.ended || now - p.last_seen >= kQuietMs)) due.push_back(p);
    // Entries with a seat end or a report go first, then those seen longest ago, which matters
    // when the limit per pass leaves some behind.
    std::stable_sort(due.begin(), due.end(), [&](const PendingSession& a, const PendingSession& b) {
      const bool da = a.seat_end || a.done_report, db = b.seat_end || b.done_report;
      if (da != db) return da;
      return a.last_seen < b.last_seen;
    });
    counts.waiting = t.pending.size() > due.size() ? t.pending.size() - due.size() : 0;
  }
  bool rescanned = false;
  std::size_t handed = 0;
  // The context (the projects' folders with their worktrees, the graph's
  // service) is made for the first run handed on: most passes, one after
  // every turn's stop, have none due and read none of it.
  std::optional<RecorderContext> cx;
  auto context = [&]() -> const RecorderContext& {
    if (!cx) {
      cx = make_context(root);
      cx->now = now;
    }
    return *cx;
  };
  for (const auto& d : due) {
    // Entries beyond the limit were never taken out of the table, so a later pass finds them
    // again.
    if (handed >= kPerPass) break;
    PendingSession entry;
    const std::string key = SessionKey{d.agent, d.session}.text();
    {
      std::lock_guard lk(t.m);
      // The table may have changed since `due` was copied, so the current entry is used, and one
      // that is gone is passed over.
      auto it = t.pending.find(key);
      if (it == t.pending.end()) continue;
      entry = std::move(it->second);
      t.pending.erase(it);
    }
    auto found = sessions.find(key);
    // The forced listing runs at most once a pass, however many ended sessions are missing from
    // the kept one.
    if (found == sessions.end() && entry.ended && !rescanned) {
      // Ended a moment ago: the kept listing may not have it yet.
      sessions = by_key(listing(true));
      rescanned = true;
      found = sessions.find(key);
    }
    // With no transcript, seat end or report there is nothing to record from. The entry is tried
    // again after 60 seconds and does not use up the pass's limit.
    if (found == sessions.end() && !entry.seat_end && !entry.done_report) {
      std::lock_guard lk(t.m);
      if (!retry_later(t, std::move(entry), now, 60'000)) ++counts.dropped;
      ++counts.unresolved;
      complete_waiters(key, false);
      continue;
    }
    ++handed;
    RecordResult result;
    if (found != sessions.end() || entry.seat_end) {
      RunFacts facts = found != sessions.end() ? session_facts(found->second, entry.done_report, entry.seat_end)
                                               : seat_facts(*entry.seat_end);
      // What the working tree shows changed joins the files the transcript names.
      if (auto changes = agent_changes::changes_of_folder(facts.folder)) {
        for (const auto& [path, kind] : *changes) facts.changed.push_back(path);
      } else {
        // A failure here costs only the extra paths; the run is still recorded.
        logs::warn("recorder", "change events of " + entry.session + ": " + changes.error());
      }
      // A run known only by its seat's end is passed as ended, since that event is itself the end.
      result = record_run(context(), facts, found != sessions.end() ? entry.ended : true,
                          entry.done_report ? &*entry.done_report : nullptr, nullptr,
                          entry.seat_end ? &*entry.seat_end : nullptr);
    } else {
      // Only a report is known, so its key and seat identify the run, and the start and end are
      // both set to this pass's time.
      RunFacts f;
      const auto& rep = *entry.done_report;
      f.cli = entry.agent.empty() ? "rez" : entry.agent;
      f.agent = agent_of_program(entry.agent);
      f.id = report_record_id(rep);
      f.stamp = "report:" + rep.key;
      if (!rep.seat.empty()) f.seat = rep.seat;
      f.started = f.ended = now;
      result = record_run(context(), f, true, &rep, nullptr, nullptr);
    }
    using RK = RecordResult::Kind;
    bool handled = true;
    switch (result.kind) {
      case RK::Written: ++counts.recorded; break;
      case RK::IndexedMore: ++counts.indexed; break;
      case RK::Unchanged: ++counts.unchanged; break;
      // Counts as handled, so a run that is deliberately not recorded is not tried again.
      case RK::NotRecorded: ++counts.skipped; break;
      case RK::Failed:
      case RK::Conflict:
      case RK::Invalid:
        ++counts.failed;
        handled = false;
        logs::warn("recorder", "work record " + key + ": " + result.message);
        break;
    }
    std::lock_guard lk(t.m);
    // The table is updated before the waiters are told, both under one lock, so a woken waiter
    // finds the entry settled.
    if (handled) {
      remember_recorded(t, entry.agent, entry.session, now);
    } else if (!retry_later(t, entry, now, retry_delay(entry.attempts))) {
      ++counts.dropped;
    }
    complete_waiters(key, handled);
  }
  return counts;
}

void start_loop(const fs::path& root) {
  const std::string name = "recorder";
  if (!enabled()) {
    logs::info_with_details("recorder", "REZ_RECORDER is off: agent runs are not recorded");
    loops::set_state(name, loops::LoopKind::Loop, loops::LoopState::Exited, "REZ_RECORDER is off");
    return;
  }
  set_running();
  // Set before the thread starts, so that a failed start can replace it with Failed below.
  loops::set_state(name, loops::LoopKind::Loop, loops::LoopState::Running);
  try {
    // `root` is captured by value because the thread outlives this call and the caller's
    // reference.
    runtime_threads::start_thread("recorder", [root] {
      pthread_setname_np(pthread_self(), "recorder");
      (void)wait_for_wake(20'000);
      for (;;) {
        // An exception leaving the thread's function would end the whole process; caught here, it
        // costs one pass and the loop goes on.
        try {
          const PassCounts c = pass(root);
          // Passes that only found unchanged, skipped or waiting runs leave no log line.
          if (c.recorded || c.indexed || c.failed || c.dropped) logs::info_with_details("recorder", c.line());
        } catch (const std::exception& e) {
          logs::warn("recorder", std::string("a pass failed: ") + e.what());
        } catch (...) {
          logs::warn("recorder", "a pass failed: an unknown failure");
        }
        (void)wait_for_wake(30'000);
      }
    });
  } catch (...) {
    fault::caught("recorder loop");
    loops::set_state(name, loops::LoopKind::Loop, loops::LoopState::Failed, "the recorder's thread could not start");
  }
}

}  // namespace rez::recorder
