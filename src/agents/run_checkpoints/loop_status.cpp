// The loop status: for every seat of a project, its state, its latest hook
// event and what the stall watch makes of its recent calls.
#include <algorithm>

#include "agents/hook_channel/registry.hpp"
#include "agents/run_checkpoints/run_checkpoints.hpp"
#include "agents/seats/seats.hpp"
#include "agents/stall_watch/stall_watch.hpp"
#include "base/clock/clock.hpp"
#include "base/json/record.hpp"

namespace rez::run_checkpoints {

const json::Record<LastCall>& LastCall::json_record() {
  static const auto r = json::record<LastCall>("LastCall", json::field("tool", &LastCall::tool),
                                               json::field("what", &LastCall::what),
                                               json::field("agoMs", &LastCall::ago_ms), json::field("failed", &LastCall::failed));
  return r;
}

const json::Record<SeatStatus>& SeatStatus::json_record() {
  static const auto r = json::record<SeatStatus>(
      "SeatStatus", json::field("seat", &SeatStatus::seat), json::field("agent", &SeatStatus::agent),
      json::field("state", &SeatStatus::state), json::field("status", &SeatStatus::status),
      json::field("why", &SeatStatus::why), json::field("tool", &SeatStatus::tool),
      json::field("silentForMs", &SeatStatus::silent_for_ms), json::field("lastCall", &SeatStatus::last_call),
      json::field("calls", &SeatStatus::calls));
  return r;
}

// Walks the seat registry and gives each seat of the project one row, joining three sources: its
// classified state, the latest hook event of its session and its recorded calls. The first
// matching branch below sets the status, so the order of the branches is the order of precedence.
std::vector<SeatStatus> seat_statuses(std::string_view project, std::int64_t limit_ms) {
  std::vector<SeatStatus> rows;
  for (const auto& e : seats::list_entries()) {
    if (e.project != project) continue;
    const seats::AgentStatus classified = seats::classify_state(e);
    SeatStatus row;
    row.seat = e.name;
    row.agent = e.agent;
    row.state = std::string(seats::status_name(classified.state));
    // The seat's latest hook record: the session its hooks named.
    std::optional<hooks::StatusEntry> hook;
    // A seat without a session id cannot be matched to hook events, so it goes on as if none had
    // arrived.
    if (e.session_id) hook = hooks::latest_for_session(*e.session_id);
    auto calls = stall_watch::snapshot(e.name);
    std::optional<stall_watch::StallNudge> nudge;
    if (calls) nudge = stall_watch::check(*calls, {}, {});
    // One clock reading serves both the silence and the age of the last call, so the two agree
    // within a row.
    const std::int64_t now = clock::now_unix_ms();
    std::int64_t silent = 0;
    if (hook) {
      silent = now - hook->updated_at;
      row.tool = hook->tool;
      row.silent_for_ms = silent;
    }
    // Whole minutes, rounded down: 119,999 ms reads as 1 min. The limit itself is compared in
    // milliseconds.
    const std::int64_t minutes = silent / 60'000;
    // The stall watch's finding wins over everything else, even for a seat that has no hook event.
    if (nudge) {
      row.status = "stalled";
      row.why = nudge->message;
    } else if (e.agent != "claude" && !hook) {
      row.status = "no-hooks";
      row.why = "this CLI runs no REZ hooks, so its tool calls cannot be read here; read its screen";
    } else if (!hook) {
      // A seat that is neither working nor blocked has no reason to send events, so its silence
      // counts as ok.
      const bool busy = row.state == "working" || row.state == "blocked";
      row.status = busy ? "no-hooks" : "ok";
      if (busy) row.why = "no hook event has arrived from this seat, so its calls cannot be read; read its screen";
    } else if (row.state == "blocked" && silent > limit_ms) {
      // Past this point a hook event exists, so the silence is a measured time and not the initial
      // 0.
      row.status = "waiting";
      row.why = "it has waited on " + classified.blocked_by.value_or("a prompt") + " for " + std::to_string(minutes) + " min";
    } else if (row.state == "working" && silent > limit_ms && !hook->tool) {
      // No tool in the latest event means no call explains the silence; with a tool named, the
      // next branch blames that call instead.
      row.status = "wedged";
      row.why = "it counts as working but has said nothing for " + std::to_string(minutes) + " min";
    } else if (row.state == "working" && silent > limit_ms) {
      row.status = "stale-tool";
      // The tool is present here, because the branch above took the working seats without one.
      row.why = "its call of " + *hook->tool + " has run for " + std::to_string(minutes) + " min with no answer";
    } else {
      row.status = "ok";
    }
    if (calls && !calls->calls.empty()) {
      const auto& last = calls->calls.back();
      // Filled by position: tool, what, agoMs, failed.
      row.last_call = LastCall{last.tool, last.summary, now - last.at_ms, last.failure.has_value()};
    }
    // 0 stands both for a seat the stall watch does not know and for one with no calls yet.
    row.calls = calls ? calls->calls.size() : 0;
    rows.push_back(std::move(row));
  }
  // Seats needing attention come first, each group by name: b ok, c wedged, a ok gives c, a, b.
  std::stable_sort(rows.begin(), rows.end(), [](const SeatStatus& a, const SeatStatus& b) {
    const bool ao = a.status == "ok", bo = b.status == "ok";
    if (ao != bo) return !ao;
    return a.seat < b.seat;
  });
  return rows;
}

}  // namespace rez::run_checkpoints
