#pragma once
// Which project is synced against which target, when, and why: a plain
// state machine with no clock, no input or output and no lock of its own.
// Its owner hands every call the current monotonic reading and holds its own
// lock around it. Turns come out of tick(); begin()/finish() bracket each
// one, and finish() keeps back-off per target (unreachable) and per pair.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "sync/git/failure.hpp"

namespace rez::schedule {

namespace git = sync::git;

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// The person's schedule, stored as JSON in the setting "sync.schedule".
struct ScheduleConfig {
  std::uint32_t intervalMinutes = 10;
  bool onStartup = true;
  bool onFocus = true;
  bool paused = false;
  bool operator==(const ScheduleConfig&) const = default;
  static const json::Record<ScheduleConfig>& json_record();
};
// The stored setting's value; the defaults when it is missing or unreadable.
ScheduleConfig config_from_setting(const std::optional<std::string>& text);

struct ScheduleTimes {
  Duration interval = std::chrono::minutes(10);
  Duration focus_away = std::chrono::seconds(600);
  Duration coalesce = std::chrono::seconds(15);
  Duration sweep = std::chrono::seconds(1800);
  Duration look = std::chrono::seconds(60);
  Duration target_backoff_base = std::chrono::seconds(30);
  Duration target_backoff_cap = std::chrono::seconds(600);
  bool on_startup = true;
  bool on_focus = true;
  bool paused = false;
  bool operator==(const ScheduleTimes&) const = default;
};

// An environment variable's value, or none.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The times of a configuration; REZ_SYNC_INTERVAL_MS, REZ_SYNC_COALESCE_MS
// and REZ_SYNC_LOOK_MS replace their defaults when they hold a whole number
// of milliseconds.
ScheduleTimes times_from(const ScheduleConfig& config, const EnvLookup& env);
ScheduleTimes times_from(const ScheduleConfig& config);  // the process environment
// A whole number of milliseconds (white space around, one leading "+") that
// fits in 64 bits; none otherwise.
std::optional<Duration> parse_env_ms(std::string_view text);

struct ScheduleTarget {
  std::string id;
  bool is_folder = false;
};

enum class SyncReason : std::uint8_t { StartUp, Schedule, Focus, SyncNow, Moved, Close, Retry };
// "start-up", "schedule", "focus", "sync now", "moved", "close", "retry".
std::string_view reason_text(SyncReason r);
// Lower runs first: "sync now" 0, "close" 1, "moved" 2, "retry" 3,
// "start-up" and "focus" 4, "schedule" 5.
int priority(SyncReason r);

struct SyncAction {
  std::string target;
  std::string project;
  bool look_first = false;  // the target is looked at first; synced only when it moved
  SyncReason reason = SyncReason::Schedule;
  bool operator==(const SyncAction&) const = default;
};

// The git runner's failure kinds ("offline", "auth", ...).
using FailureKind = git::GitFailureKind;

struct TurnOutcome {
  enum class Kind : std::uint8_t { Ok, Busy, Blocked, Failed } kind = Kind::Ok;
  FailureKind failure = FailureKind::Local;  // for Failed
  static TurnOutcome ok() { return {Kind::Ok}; }
  static TurnOutcome busy() { return {Kind::Busy}; }
  static TurnOutcome blocked() { return {Kind::Blocked}; }
  static TurnOutcome failed(FailureKind k) { return {Kind::Failed, k}; }
};

struct Event {
  enum class Kind : std::uint8_t { StartUp, Focus, SyncNow, Close, Moved } kind = Kind::StartUp;
  Duration away{};                     // Focus: how long the window was away
  std::optional<std::string> project;  // SyncNow: one project, else all; Moved: the project
  std::string target;                  // Moved
};

using Pair = std::pair<std::string, std::string>;  // (target id, project id)

class Schedule {
 public:
  Schedule(ScheduleTimes times, Instant now);

  void update_times(const ScheduleTimes& times, Instant now);
  void set_targets(std::vector<ScheduleTarget> targets);
  void handle_event(const Event& event, Instant now, const std::vector<std::string>& projects);
  std::vector<SyncAction> tick(Instant now, const std::vector<std::string>& projects);
  Duration next_wake(Instant now) const;
  void begin(const std::string& target, const std::string& project);
  void finish(const std::string& target, const std::string& project, TurnOutcome outcome, Instant now);
  void set_differs(const std::string& target, const std::string& project, bool differs);
  bool differs(const std::string& target, const std::string& project) const;
  bool is_failing(const std::string& target) const;
  std::vector<std::string> failing_targets() const;

  const ScheduleTimes& times() const { return times_; }

 private:
  struct TargetBackoff {
    std::optional<Instant> due;
    std::uint32_t failures = 0;
    bool retry_now = false;
  };
  struct PairBackoff {
    std::optional<Instant> due;
    std::uint32_t attempts = 0;
    bool stopped = false;
  };
  void queue_all(SyncReason reason, const std::vector<std::string>& projects);
  bool has_target(const std::string& id) const;

  ScheduleTimes times_;
  std::vector<ScheduleTarget> targets_;
  std::vector<std::string> projects_;
  std::vector<SyncAction> pending_;
  Instant interval_due_, sweep_due_, look_due_;
  std::map<Pair, Instant> changed_;
  std::set<Pair> differs_;
  std::map<std::string, TargetBackoff> target_backoff_;
  std::map<Pair, PairBackoff> pair_backoff_;
  std::set<Pair> in_flight_;
};

// now + d, held at the clock's end instead of running past it.
Instant later(Instant now, Duration d);

}  // namespace rez::schedule
