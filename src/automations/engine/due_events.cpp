/*
 * Walks the registrations once and turns those whose wait has run out into runs, changing them in
 * place.
 */
#include "automations/engine/due_events.hpp"

namespace rez::automation_engine {

std::vector<DueRun> due_events(std::map<std::string, EventRegistration, std::less<>>& registrations,
                               std::int64_t now_ms) {
  std::vector<DueRun> out;
  for (auto& [id, r] : registrations) {
    if (!r.pending || r.fired || r.held) continue;
    if (now_ms - r.last_change_ms < (r.slow ? kSlowQuietMs : kQuietMs)) continue;
    // Without this mark the same event would run again after another quiet.
    r.fired = true;
    r.last_change_ms = now_ms;
    out.push_back(DueRun{id, r.trigger, *r.pending});
  }
  return out;
}

}  // namespace rez::automation_engine
