#pragma once
// The first half of a lead hand-off: the document it ends with. A lead
// that declared its document is taken at its word; otherwise it is asked to
// drain (start nothing, hold its seats, write its hand-off with a Ledger)
// and the lease's drain record is watched for its ready call. A lead that
// stays silent past the wait gets a document written by the system from
// what it knows, after its seats are told to hold.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "governance/seat_grants/caller.hpp"
#include "orchestration/session_handoff_fresh/run.hpp"
#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::session_handoff_fresh {

// Typed into every seat the lead coordinates when the system writes the
// lead's document.
inline constexpr std::string_view kHoldNotice =
    "REZ (lead hand-off): the lead is handing its work to a fresh tab. Finish your current step, commit it and "
    "report what you did (rez_agent_done when the work is finished), then hold: start no new step until you are "
    "told to resume. Do not stop or close anything.";

struct LeadDocument {
  std::filesystem::path path;
  std::string written_by;  // "agent" or "rez"
  std::optional<std::string> original;
};
// `req.lead` must be set.
api::Async<Result<LeadDocument, std::string>> lead_document(std::shared_ptr<state::ControlPlaneState> st,
                                                            HandoffRequest req, HandoffSeat old);

// What telling one seat gave: `error` when it was not told ("its terminal
// is gone", or why the typing failed).
struct SeatTold {
  std::string seat;
  bool ok = false;
  std::optional<std::string> error;
  static const json::Record<SeatTold>& json_record();
};
// The text typed into each live seat of the list in turn, each typing
// awaited before the next; a result per name, in the list's order.
api::Async<std::vector<SeatTold>> tell_seats(std::vector<std::string> names, std::string text);

struct HeldSeats {
  std::vector<std::string> held;  // the running seats the lead coordinates, by name
  std::vector<SeatTold> told;     // in the same order
};
// The hold notice typed into each running seat the lead coordinates; all
// of them are then recorded as held in the lease (in its drain when one is
// recorded), told or not. The recording's sentence when it fails: the
// seats have been told by then.
api::Async<Result<HeldSeats, std::string>> hold_seats(std::filesystem::path root, std::string project,
                                                      seat_grants::Who holder, std::string text);

// The Ledger the system writes from what it knows (blocking).
std::string lead_ledger(const std::filesystem::path& root, std::string_view project);

// The document the system writes for a silent lead.
std::string system_lead_document(std::string_view seat, std::string_view project,
                                 const std::optional<std::string>& original, std::string_view ledger,
                                 std::size_t held, const std::optional<std::string>& record);

}  // namespace rez::session_handoff_fresh
