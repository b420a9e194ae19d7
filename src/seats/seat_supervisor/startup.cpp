// The start-up pass: the seats whose resume the last stop of the service
// cut off are given up, once each, with their coordinator told and their
// grants released; what could not be dealt with is tried again.
#include <mutex>

#include "seats/seat_supervisor/seat_supervisor.hpp"
#include "service/logs/logs.hpp"

namespace rez::seat_supervisor {

namespace {

// Held for a whole pass, so two callers never work on the same StartupPass at once;
// settle_at_start lets go of it while it pauses.
std::mutex g_startup_lock;

}  // namespace

bool startup_pass(StartupPass& s, const StartupSteps& steps) {
  // The names are fetched once and kept for later tries, so a seat that begins resuming afterwards
  // is not given up by this pass.
  if (!s.names) {
    auto names = steps.resuming_names();
    if (!names) return false;
    s.names = std::move(*names);
  }
  for (const auto& name : *s.names) {
    if (s.settled.contains(name)) continue;
    // A record found here was given up in an earlier try; give_up would answer none for it now, so
    // the kept copy is what is told again.
    auto pending = s.pending.find(name);
    if (pending == s.pending.end()) {
      auto given_up = steps.give_up(name);
      if (!given_up) return false;
      if (!*given_up) {
        s.settled.insert(name);
        continue;
      }
      pending = s.pending.emplace(name, std::move(**given_up)).first;
    }
    bool told = false;
    try {
      told = steps.tell_and_release(pending->second);
    } catch (const std::exception&) {
      told = false;
    }
    if (told) {
      s.pending.erase(pending);
      s.settled.insert(name);
      continue;
    }
    const std::uint32_t failed = ++s.failures[name];
    // The count outlives the pass. The first failure ends this try, and later names wait; at the
    // second the name is dropped and the loop goes on.
    if (failed == 1) return false;
    logs::error_detail("seat-supervisor", "seat '" + name +
                                       "' was left stopped after REZ's restart, but telling its coordinator or "
                                       "releasing it failed " +
                                       std::to_string(failed) + " times: left as it is");
    s.pending.erase(pending);
    s.settled.insert(name);
  }
  s.done = true;
  return true;
}

StartupPass& startup_state() {
  static StartupPass s;
  return s;
}

// If telling always fails, two names still settle: try 1 fails on A, try 2 drops A and fails on B,
// try 3 drops B. A third name would be left over and give false.
bool settle_at_start(StartupPass& s, const StartupSteps& steps, const std::function<void()>& pause) {
  for (std::uint32_t tries = 1;; ++tries) {
    {
      std::lock_guard g(g_startup_lock);
      if (s.done || startup_pass(s, steps)) return true;
    }
    if (tries >= kStartupTries) break;
    pause();
  }
  logs::error_detail("seat-supervisor", "the seats that were resuming when REZ started could not all be dealt with in " +
                                     std::to_string(kStartupTries) +
                                     " tries: those left keep their record until REZ starts again (or this loop "
                                     "restarts after a panic)");
  return false;
}

}  // namespace rez::seat_supervisor
