#pragma once
// The watch's lead part. A project's lead is measured like any seat, but a
// new lead starts with part of its context used (its tools, its hand-off),
// so its threshold is judged against its baseline: how full it was when
// its tenure began, read once per tenure into the lease. A lead that
// starts at or over its threshold is told so once and relayed only at a
// higher point; otherwise it is asked to drain a margin before its
// threshold, once it has grown. Retired leads are ended once their
// successor runs with its session in the lease and its start is read.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "seats/lead_seat/lease.hpp"
#include "governance/seat_grants/caller.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::session_handoff_fresh {

struct HandoffSettings;

enum class LeadDecision { Nothing, HandOff, StartNotice };
// T + max(leadMinGrowth, 15), at most 90, never below T.
double relay_point(const HandoffSettings& s, double threshold);
// What to do with a lead at `percent` (none: not measured) of threshold T,
// given its baseline of this tenure and its age in seconds.
LeadDecision lead_decision(const HandoffSettings& s, double threshold, std::optional<double> percent,
                           const std::optional<lead_lease::Start>& baseline, std::optional<std::int64_t> age_secs);

// What the watch saw of a lead in one pass.
struct LeadLook {
  std::optional<double> percent;
  bool idle_now = false;  // idle or done, twice
  bool busy = false;      // working or blocked
  std::optional<int> hook_state;           // 1 to 5 are the known states
  std::optional<std::int64_t> hook_ms;     // its last hook event
};
struct BaselineRead {
  std::optional<lead_lease::Start> baseline;
  std::optional<std::int64_t> age_secs;
};
// The lead's baseline of this tenure (the lease's `since`), read and, when
// due, written (Turn when idle after it was seen working, Time after
// leadMinSecs, Late when it was never seen and the tenure is old or its
// start unknown); writes only while `since` and the holder are unchanged.
BaselineRead lead_baseline(const std::filesystem::path& root, std::string_view project, const seat_grants::Who& holder,
                           const LeadLook& look, std::uint64_t lead_min_secs, std::int64_t now_ms);

// The project folders under the root whose lease has a holder.
std::vector<std::pair<std::string, seat_grants::Who>> lead_projects(const std::filesystem::path& root);

// Ends the project's retired leads once `holder` (the current lead) holds
// the lease with its session and runs: those retired in its favour only
// once its start of this holding is recorded, never a seat a hand-off is
// starting; the labels of those ended.
std::vector<std::string> end_retired_leads(const std::filesystem::path& root, std::string_view project,
                                           const seat_grants::Who& holder);

// A take of the lead: the live session of that identity (the taker) may be
// handed off again, so its key leaves the handed-off and the failed sets.
// Nothing when the session does not run.
void clear_handoff_marks(const seat_grants::Who& holder, std::string_view project);

// The lead part of one watch pass (blocking): the keys of the leads it
// looked at, which the seat part skips.
std::set<std::string, std::less<>> lead_pass(const std::shared_ptr<state::ControlPlaneState>& st,
                                             const HandoffSettings& settings, std::chrono::milliseconds step);

}  // namespace rez::session_handoff_fresh
