// The loop status: for every seat of a project, its state, its latest hook
// event and what the stall watch makes of its recent calls.
#include <algorithm>
#include <tuple>

#include "terminals/hook_channel/registry.hpp"
#include "orchestration/run_checkpoints/run_checkpoints.hpp"
#include "seats/seats/seats.hpp"
#include "orchestration/stall_watch/stall_watch.hpp"
#include "base/clock/clock.hpp"
#include "base/json/record.hpp"

namespace rez::run_checkpoints {

// The JSON names are what clients read: `ago_ms` goes out as `agoMs`, so renaming the member
// leaves the answer unchanged but renaming the string does not.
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

// The tests run in order and the first match wins: a stall found in the calls, then missing hooks,
// then silence. The limit itself is still fine: with 600,000 ms, a silence of 600,000 is ok and
// 600,001 is not.
std::pair<std::string, std::string> seat_verdict(const SeatFacts& f, std::int64_t limit_ms) {
  // Whole minutes, rounded down: 659,999 ms reads as 10 min.
  const std::string minutes = std::to_string(f.silent_ms / 60'000);
  const bool silent = f.hooked && f.silent_ms > limit_ms;
  if (f.stall) return {"stalled", *f.stall};
  if (f.agent != "claude" && !f.hooked)
    return {"no-hooks", "this CLI runs no REZ hooks, so its tool calls cannot be read here; read its screen"};
  // A claude seat without a hook event is reported just while it works or is blocked; in another
  // state there may be nothing to hear yet. Seats of other agents were answered above, whatever
  // their state.
  if (!f.hooked) {
    if (f.state == "working" || f.state == "blocked")
      return {"no-hooks", "no hook event has arrived from this seat, so its calls cannot be read; read its screen"};
    return {"ok", ""};
  }
  if (f.state == "blocked" && silent)
    return {"waiting", "it has waited on " + f.blocked_by.value_or("a prompt") + " for " + minutes + " min"};
  if (f.state == "working" && silent && !f.running_tool)
    return {"wedged", "it counts as working but has said nothing for " + minutes + " min"};
  // The branch above took the case without a running tool, so `running_tool` holds a value here;
  // keep the two in this order.
  if (f.state == "working" && silent)
    return {"stale-tool", "its call of " + *f.running_tool + " has run for " + minutes + " min with no answer"};
  return {"ok", ""};
}

// Gathers one row per seat of the project from three sources: the seat entry, the latest hook
// record of its session and the stall watch's snapshot. The verdict itself is left to
// seat_verdict, which sees just the facts copied into SeatFacts.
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
    // A seat with no session id has no record to look up, so it counts as unhooked.
    if (e.session_id) hook = hooks::latest_for_session(*e.session_id);
    auto calls = stall_watch::snapshot(e.name);
    std::optional<stall_watch::StallNudge> nudge;
    if (calls) nudge = stall_watch::check(*calls, {}, {});
    const std::int64_t now = clock::now_unix_ms();
    // Stays 0 without a hook record; `hooked` is then false, so seat_verdict does not take the 0
    // for recent activity.
    std::int64_t silent = 0;
    if (hook) {
      silent = now - hook->updated_at;
      row.tool = hook->tool;
      row.silent_for_ms = silent;
    }
    SeatFacts facts;
    facts.agent = e.agent;
    facts.state = row.state;
    facts.blocked_by = classified.blocked_by;
    facts.hooked = hook.has_value();
    facts.silent_ms = silent;
    // The tool named by the latest record stands for the running one; this is what parts
    // "stale-tool" from "wedged".
    if (hook) facts.running_tool = hook->tool;
    if (nudge) facts.stall = nudge->message;
    std::tie(row.status, row.why) = seat_verdict(facts, limit_ms);
    if (calls && !calls->calls.empty()) {
      const auto& last = calls->calls.back();
      // Measured against the same `now` as the silence, so the two ages in a row can be compared.
      row.last_call = LastCall{last.tool, last.summary, now - last.at_ms, last.failure.has_value()};
    }
    row.calls = calls ? calls->calls.size() : 0;
    rows.push_back(std::move(row));
  }
  sort_rows(rows);
  return rows;
}

// Rows that are not ok come first, and each group is ordered by seat name: "b" wedged and "a" ok
// gives b, a.
void sort_rows(std::vector<SeatStatus>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const SeatStatus& a, const SeatStatus& b) {
    const bool ao = a.status == "ok", bo = b.status == "ok";
    if (ao != bo) return !ao;
    return a.seat < b.seat;
  });
}

}  // namespace rez::run_checkpoints
