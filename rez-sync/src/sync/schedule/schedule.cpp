/*
 * Turns events, timers and the outcomes of earlier turns into an ordered list of project and
 * target pairs to sync. Events queue turns in pending_, while a moved project waits in changed_
 * until its delay is over. tick() gathers these with whatever the timers and back-offs make due,
 * sorts them by priority and drops what a pause, a running turn, a duplicate or a back-off
 * forbids. The owner calls begin() before a turn and finish() after it, and finish() writes the
 * back-off state that the next tick() and next_wake() read. The marks kept by set_differs() decide
 * whether a turn may skip the look at its target.
 */
#include "sync/schedule/schedule.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>

#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"

namespace rez::schedule {

using namespace std::chrono_literals;

const json::Record<ScheduleConfig>& ScheduleConfig::json_record() {
  static const auto r = json::record<ScheduleConfig>(
      "ScheduleConfig", json::field("intervalMinutes", &ScheduleConfig::intervalMinutes),
      json::field("onStartup", &ScheduleConfig::onStartup), json::field("onFocus", &ScheduleConfig::onFocus),
      json::field("paused", &ScheduleConfig::paused));
  return r;
}

// The setting is taken whole or not at all: {"intervalMinutes":5} lacks the other three keys, so
// the interval is 10 again and not 5.
ScheduleConfig config_from_setting(const std::optional<std::string>& text) {
  if (!text) return {};
  auto c = json::read<ScheduleConfig>(*text);
  return c ? *c : ScheduleConfig{};
}

std::optional<Duration> parse_env_ms(std::string_view text) {
  std::string_view s = text::trim(text);
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint64_t ms = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
  // Comparing end with the end of the text refuses trailing characters: "1.5" stops at the point.
  // A number of 2^64 or more sets ec, and "-1" fails because an unsigned parse takes no minus
  // sign.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // Held at the longest span the clock can add.
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max() / 1'000'000);
  // Above 9223372036854 ms the count in nanoseconds would overflow 64 signed bits, so the
  // conversion below must not be reached.
  if (ms > kMaxMs) return Duration::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// The environment is read after the configuration, so REZ_SYNC_INTERVAL_MS beats intervalMinutes.
// A value that does not parse leaves the time as it was, and the sweep, focus and target back-off
// times keep the struct's defaults.
ScheduleTimes times_from(const ScheduleConfig& config, const EnvLookup& env) {
  ScheduleTimes t;
  t.interval = std::chrono::minutes(config.intervalMinutes);
  auto from_env = [&](const char* name, Duration& d) {
    if (auto v = env(name))
      if (auto ms = parse_env_ms(*v)) d = *ms;
  };
  from_env("REZ_SYNC_INTERVAL_MS", t.interval);
  from_env("REZ_SYNC_COALESCE_MS", t.coalesce);
  from_env("REZ_SYNC_LOOK_MS", t.look);
  t.on_startup = config.onStartup;
  t.on_focus = config.onFocus;
  t.paused = config.paused;
  return t;
}

ScheduleTimes times_from(const ScheduleConfig& config) {
  return times_from(config, [](const char* name) { return paths::env_raw(name); });
}

std::string_view reason_text(SyncReason r) {
  switch (r) {
    case SyncReason::StartUp: return "start-up";
    case SyncReason::Schedule: return "schedule";
    case SyncReason::Focus: return "focus";
    case SyncReason::SyncNow: return "sync now";
    case SyncReason::Moved: return "moved";
    case SyncReason::Close: return "close";
    case SyncReason::Retry: return "retry";
  }
  return "schedule";
}

// The number also settles duplicates, because tick() keeps the first turn of a pair after sorting:
// a pair queued by start-up (4) and by "sync now" (0) comes out as "sync now".
int priority(SyncReason r) {
  switch (r) {
    case SyncReason::SyncNow: return 0;
    case SyncReason::Close: return 1;
    case SyncReason::Moved: return 2;
    case SyncReason::Retry: return 3;
    case SyncReason::StartUp:
    case SyncReason::Focus: return 4;
    case SyncReason::Schedule: return 5;
  }
  return 5;
}

// The test subtracts d from the maximum because adding first could already overflow. A zero or
// negative d goes round it, since subtracting a negative d from the maximum would overflow too.
Instant later(Instant now, Duration d) {
  if (d <= Duration::zero()) return now + d;
  if (now.time_since_epoch() > Instant::max().time_since_epoch() - d) return Instant::max();
  return now + d;
}

namespace {

// base × 2^min(k, 10), held at cap.
Duration target_wait(const ScheduleTimes& t, std::uint32_t k) {
  // Holding the exponent at 10 keeps the shift within the type however many failures have piled
  // up; the factor is at most 1024.
  const auto factor = Duration::rep{1} << std::min<std::uint32_t>(k, 10);
  // Dividing the cap avoids an overflowing product. With 30 s and 600 s, k = 4 gives 600 / 16 =
  // 37.5 s, so 480 s is used; k = 5 gives 18.75 s, less than the base, so the cap is.
  if (t.target_backoff_base.count() > t.target_backoff_cap.count() / factor) return t.target_backoff_cap;
  return std::min(t.target_backoff_base * factor, t.target_backoff_cap);
}

// These kinds get a timed retry; others stop the pair. Offline needs no place here, as finish()
// handles it per target before asking.
bool retryable(FailureKind k) {
  return k == FailureKind::StaleRef || k == FailureKind::RateLimit || k == FailureKind::Server ||
         k == FailureKind::Timeout;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

Schedule::Schedule(ScheduleTimes times, Instant now)
    : times_(times),
      interval_due_(later(now, times.interval)),
      sweep_due_(later(now, times.sweep)),
      look_due_(later(now, times.look)) {}

// Only a changed length restarts its timer; otherwise switching the pause on or off would push the
// next interval back. A new coalesce time also applies to moves already waiting, because changed_
// holds the instant of the move and not its due time.
void Schedule::update_times(const ScheduleTimes& times, Instant now) {
  if (times.interval != times_.interval) interval_due_ = later(now, times.interval);
  if (times.look != times_.look) look_due_ = later(now, times.look);
  times_ = times;
}

bool Schedule::has_target(const std::string& id) const {
  return std::any_of(targets_.begin(), targets_.end(), [&](const ScheduleTarget& t) { return t.id == id; });
}

// The new list must be in place first, since gone() looks it up through has_target(). Targets that
// stay keep their marks and back-offs, and in_flight_ is left alone because a running turn ends
// through finish().
void Schedule::set_targets(std::vector<ScheduleTarget> targets) {
  targets_ = std::move(targets);
  auto gone = [&](const std::string& id) { return !has_target(id); };
  std::erase_if(pending_, [&](const SyncAction& a) { return gone(a.target); });
  std::erase_if(changed_, [&](const auto& e) { return gone(e.first.first); });
  std::erase_if(differs_, [&](const Pair& p) { return gone(p.first); });
  std::erase_if(target_backoff_, [&](const auto& e) { return gone(e.first); });
  std::erase_if(pair_backoff_, [&](const auto& e) { return gone(e.first.first); });
}

// look_first is fixed here, at queueing time; a set_differs() between this and the tick does not
// change it.
void Schedule::queue_all(SyncReason reason, const std::vector<std::string>& projects) {
  for (const auto& t : targets_)
    for (const auto& p : projects) pending_.push_back({t.id, p, !differs(t.id, p), reason});
}

void Schedule::handle_event(const Event& ev, Instant now, const std::vector<std::string>& projects) {
  using K = Event::Kind;
  // A pause discards events and does not store them. Close returns before it clears differs_, so
  // those pairs are still marked when the pause ends.
  if (times_.paused && ev.kind != K::SyncNow) return;
  switch (ev.kind) {
    case K::StartUp:
      if (times_.on_startup) queue_all(SyncReason::StartUp, projects);
      break;
    case K::Focus:
      if (times_.on_focus && ev.away >= times_.focus_away) queue_all(SyncReason::Focus, projects);
      // Set however short the absence was: a failing target may be probed on the next tick even
      // when the focus queues nothing.
      for (auto& [id, b] : target_backoff_) b.retry_now = true;
      break;
    case K::SyncNow: {
      for (auto& [id, b] : target_backoff_) b.retry_now = true;
      std::vector<std::string> named;
      if (ev.project) named.push_back(*ev.project);
      const auto& which = ev.project ? named : projects;
      for (const auto& t : targets_)
        for (const auto& p : which) {
          // Forgetting the back-off also resets its attempts, so a timeout after this turn waits
          // 10 s again.
          pair_backoff_.erase({t.id, p});
          pending_.push_back({t.id, p, false, SyncReason::SyncNow});
        }
      break;
    }
    case K::Close:
      // The marks are used up as they are queued, so a pair that still differs after its turn has
      // to be marked again by the owner.
      for (const auto& [t, p] : differs_) pending_.push_back({t, p, false, SyncReason::Close});
      differs_.clear();
      break;
    case K::Moved:
      // try_emplace keeps the first instant, so a stream of moves cannot postpone the turn: moves
      // at 0, 5 and 12 s are due at 15 s, not 27 s.
      if (ev.project) changed_.try_emplace({ev.target, *ev.project}, now);
      break;
  }
}

std::vector<SyncAction> Schedule::tick(Instant now, const std::vector<std::string>& projects) {
  // Remembered for finish(), which queues the other projects of a target that is reachable again.
  projects_ = projects;
  std::vector<SyncAction> c;
  const bool paused = times_.paused;
  if (now >= interval_due_) {
    // Moved on even while paused, or next_wake() would keep returning zero. It counts from now, so
    // several missed intervals give one round.
    interval_due_ = later(now, times_.interval);
    if (!paused) {
      // Each interval frees waiting and stopped pairs but keeps their attempts: after three
      // timeouts, the next one still waits 80 s.
      for (auto& [pair, b] : pair_backoff_) {
        b.due.reset();
        b.stopped = false;
      }
      // The sweep is tested only when an interval fires, so its real spacing follows the interval:
      // with intervals of 20 minutes, the 30-minute sweep runs at 40.
      const bool sweep = now >= sweep_due_;
      if (sweep) sweep_due_ = later(now, times_.sweep);
      for (const auto& t : targets_)
        for (const auto& p : projects_) {
          const bool d = differs(t.id, p);
          if (d || (t.is_folder && sweep)) c.push_back({t.id, p, !d, SyncReason::Schedule});
        }
    }
  }
  if (now >= look_due_) {
    look_due_ = later(now, times_.look);
    if (!paused)
      for (const auto& t : targets_)
        if (!t.is_folder)
          for (const auto& p : projects_) c.push_back({t.id, p, !differs(t.id, p), SyncReason::Schedule});
  }
  for (auto it = changed_.begin(); it != changed_.end();) {
    // A reading earlier than the move counts as no time passed.
    const Duration elapsed = now > it->second ? now - it->second : Duration::zero();
    // A move whose project is not in this tick stays in changed_ for a later one; a move that
    // falls due during a pause is dropped.
    if (elapsed >= times_.coalesce && contains(projects_, it->first.second)) {
      if (!paused) c.push_back({it->first.first, it->first.second, false, SyncReason::Moved});
      it = changed_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& a : pending_) c.push_back(std::move(a));
  pending_.clear();
  // The due instant stays set, so the retry is offered again on a later tick unless begin() has
  // marked the pair as running.
  for (const auto& [pair, b] : pair_backoff_)
    if (b.due && *b.due <= now && contains(projects_, pair.second) && has_target(pair.first))
      c.push_back({pair.first, pair.second, false, SyncReason::Retry});
  for (const auto& [id, b] : target_backoff_) {
    if (b.failures == 0 || !(b.retry_now || (b.due && *b.due <= now))) continue;
    // One project stands in for an unreachable target: the smallest id that differs, or the
    // smallest of all when none does. With p2 and p3 marked, that is p2 and not p1.
    std::optional<std::string> pick;
    for (const auto& p : projects_)
      if (differs_.contains({id, p}) && (!pick || p < *pick)) pick = p;
    if (!pick)
      for (const auto& p : projects_)
        if (!pick || p < *pick) pick = p;
    if (pick) c.push_back({id, *pick, false, SyncReason::Retry});
  }
  std::stable_sort(c.begin(), c.end(), [](const SyncAction& a, const SyncAction& b) {
    const int pa = priority(a.reason), pb = priority(b.reason);
    return std::tie(pa, a.target, a.project) < std::tie(pb, b.target, b.project);
  });

  std::vector<SyncAction> out;
  std::set<Pair> seen;
  std::set<std::string> probed;
  for (auto& a : c) {
    if (!contains(projects_, a.project)) continue;
    if (paused && a.reason != SyncReason::SyncNow) continue;
    Pair pair{a.target, a.project};
    if (in_flight_.contains(pair) || !has_target(a.target)) continue;
    // After the sort, the first turn of a pair has the reason that runs first; later ones are
    // duplicates.
    if (!seen.insert(pair).second) continue;
    if (auto tb = target_backoff_.find(a.target); tb != target_backoff_.end() && tb->second.failures > 0) {
      const auto& b = tb->second;
      // A failing target lets through "sync now", "close" and a single retry. Retries of single
      // pairs carry the same reason, so the target's own wait is tested again here.
      if (a.reason == SyncReason::Retry) {
        if (!probed.insert(a.target).second) continue;
        if (!(b.retry_now || !b.due || *b.due <= now)) continue;
      } else if (a.reason != SyncReason::SyncNow && a.reason != SyncReason::Close) {
        continue;
      }
    }
    if (auto pb = pair_backoff_.find(pair); pb != pair_backoff_.end()) {
      const auto& b = pb->second;
      // Here "close" and "moved" are held back as well; only "sync now" passes.
      if ((b.stopped || (b.due && *b.due > now)) && a.reason != SyncReason::SyncNow) continue;
    }
    out.push_back(std::move(a));
  }
  return out;
}

Duration Schedule::next_wake(Instant now) const {
  if (!pending_.empty()) return Duration::zero();
  Instant at = interval_due_;
  // The look concerns only targets that are not folders, so a schedule with folders alone is not
  // woken for it every minute.
  if (std::any_of(targets_.begin(), targets_.end(), [](const ScheduleTarget& t) { return !t.is_folder; }))
    at = std::min(at, look_due_);
  for (const auto& [pair, when] : changed_) at = std::min(at, later(when, times_.coalesce));
  for (const auto& [id, b] : target_backoff_)
    if (b.due) at = std::min(at, *b.due);
  for (const auto& [pair, b] : pair_backoff_)
    if (b.due) at = std::min(at, *b.due);
  return at > now ? at - now : Duration::zero();
}

void Schedule::begin(const std::string& target, const std::string& project) { in_flight_.insert({target, project}); }

void Schedule::finish(const std::string& target, const std::string& project, TurnOutcome outcome, Instant now) {
  const Pair pair{target, project};
  in_flight_.erase(pair);
  using K = TurnOutcome::Kind;
  switch (outcome.kind) {
    case K::Ok: {
      pair_backoff_.erase(pair);
      // This creates an entry when there is none, so an entry with zero failures means a reachable
      // target, and readers test failures, not mere presence.
      auto& tb = target_backoff_[target];
      const bool was_failing = tb.failures > 0;
      tb = TargetBackoff{};
      // While the target was failing, tick() dropped the turns of its other projects, so the first
      // success queues them again.
      if (was_failing)
        for (const auto& p : projects_)
          if (p != project) pending_.push_back({target, p, !differs(target, p), SyncReason::Retry});
      break;
    }
    case K::Busy:
      pair_backoff_[pair].due = later(now, 20s);
      break;
    case K::Blocked:
      // With no due instant, the pair waits for the next interval or a "sync now".
      pair_backoff_[pair] = PairBackoff{std::nullopt, 1, true};
      break;
    case K::Failed:
      if (outcome.failure == FailureKind::Offline) {
        auto& tb = target_backoff_[target];
        const std::uint32_t k = tb.failures;
        // Held at the maximum, because wrapping to 0 would make the target look reachable.
        if (tb.failures < std::numeric_limits<std::uint32_t>::max()) ++tb.failures;
        // The permission from a focus or "sync now" is good for one failed probe; after that the
        // new wait applies.
        tb.retry_now = false;
        tb.due = later(now, target_wait(times_, k));
      } else {
        auto& pb = pair_backoff_[pair];
        const std::uint32_t k = pb.attempts;
        if (pb.attempts < std::numeric_limits<std::uint32_t>::max()) ++pb.attempts;
        if (retryable(outcome.failure)) {
          // k counts the attempts before this one: 0 to 4 give 10, 20, 40, 80 and 160 s, and from
          // 5 on the wait stays at 300 s.
          pb.due = later(now, k < 5 ? std::chrono::seconds(10 << k) : std::chrono::seconds(300));
          pb.stopped = false;
        } else {
          pb.due.reset();
          pb.stopped = true;
        }
      }
      break;
  }
}

void Schedule::set_differs(const std::string& target, const std::string& project, bool d) {
  if (d)
    differs_.insert({target, project});
  else
    differs_.erase({target, project});
}

bool Schedule::differs(const std::string& target, const std::string& project) const {
  return differs_.contains({target, project});
}

bool Schedule::is_failing(const std::string& target) const {
  auto it = target_backoff_.find(target);
  return it != target_backoff_.end() && it->second.failures > 0;
}

std::vector<std::string> Schedule::failing_targets() const {
  std::vector<std::string> out;
  for (const auto& [id, b] : target_backoff_)
    if (b.failures > 0) out.push_back(id);
  return out;  // a map's keys are sorted
}

}  // namespace rez::schedule

REZ_JSON_RECORD(rez::schedule::ScheduleConfig);
