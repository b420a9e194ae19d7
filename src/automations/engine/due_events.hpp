#pragma once
// Event triggers that wait for quiet: a registration holds the latest event
// of its automation and fires once that event has stood for 5 seconds (30
// when the registration is slow), so a burst of events is one run.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace rez::automation_engine {

// The event a registration holds: the trigger kind, its slot key and its
// payload as JSON text.
struct PendingEvent {
  std::string kind, slot_key, payload;
  bool operator==(const PendingEvent&) const = default;
};

struct EventRegistration {
  json::Value trigger;  // the automation's trigger definition
  std::optional<PendingEvent> pending;
  bool fired = false;  // the pending event has started its run
  bool held = false;   // the automation waits for its owner's approval
  bool slow = false;   // waits 30 s, not 5 s
  std::int64_t last_change_ms = 0;
};

// One run the engine starts: the automation, a copy of its trigger and of
// the event.
struct DueRun {
  std::string automation_id;
  json::Value trigger;
  PendingEvent event;
};

inline constexpr std::int64_t kQuietMs = 5'000;
inline constexpr std::int64_t kSlowQuietMs = 30'000;

// The registrations (automation id → registration) whose pending event has
// been quiet long enough, each marked fired at `now_ms`, as runs in the
// map's order. The caller holds the registrations' lock.
std::vector<DueRun> due_events(std::map<std::string, EventRegistration, std::less<>>& registrations,
                               std::int64_t now_ms);

}  // namespace rez::automation_engine
