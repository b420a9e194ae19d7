#pragma once
// The hand-off of a seat: ask the old session for its hand-off document,
// wait for it (or write one), start a fresh seat of the same profile whose
// first prompt points at the document and the original request, open its
// tab in the window and record the hand-off in the catalog. The job runs
// as a task of its own; nobody waits for it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/seat_grants/caller.hpp"
#include "agents/seats/seats.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
template <class R>
class Async;
}
namespace rez::state {
struct ControlPlaneState;
}

namespace rez::session_handoff_fresh {

struct HandoffRequest {
  std::optional<double> percent;
  std::string reason;
  std::chrono::milliseconds wait{std::chrono::seconds(180)};  // to settle, and again for the document
  std::chrono::milliseconds poll{std::chrono::seconds(1)};
};

// The old seat as the hand-off captured it.
struct HandoffSeat {
  seats::SeatEntry seat;
  std::string profile;  // the terminal's profile, else the agent kind
  json::Value meta;     // what the seat's terminal keeps of it (null: none)
  bool is_seat = true;  // a live registered seat
};

// The seat's entry and its terminal's profile and meta.
HandoffSeat capture_seat(const seats::SeatEntry& e);
// The agent session id when the seat knows it, else its terminal id.
std::string session_key(const seats::SeatEntry& e);
// Its meta carries a grant or a forAgent, or its name starts "orc-".
bool is_managed(const HandoffSeat& s);
// <project folder>/.rez/handoffs/<stem>-<n>.md: the key's ASCII letters,
// digits and '-' (at most 36), the smallest free n from 1 to 999, else "x".
std::filesystem::path handoff_path(const std::filesystem::path& project_dir, std::string_view key);
// The document the system writes when the agent wrote none in time.
std::string mechanical_document(std::string_view seat, const std::optional<std::string>& original,
                                const std::optional<std::string>& record);

// The seat path: the result {ok, handoff, started}, or the sentence why not.
api::Async<Result<json::Value, std::string>> fresh_handoff(std::shared_ptr<state::ControlPlaneState> st,
                                                           HandoffRequest req, HandoffSeat old);

// Starts the job for a key the caller has claimed (keys.hpp): the key
// leaves the running set at the end and joins handed-off or failed; a
// failure is appended to the catalog and logged as a warning from `source`.
void start_claimed_handoff(std::shared_ptr<state::ControlPlaneState> st, HandoffRequest req, HandoffSeat old,
                           std::string key, std::string source);

// A lead hand-off whose lead declared its document ready: the old session
// is brought to its prompt, the lease passes to `<name>-c<n>` (marked in
// flight until its start ends), the old session is retired (label, notice),
// the new lead starts from the document; a failed start gives the lease
// back.
struct LeadPart {
  std::string project;
  seat_grants::Who holder;  // the lease holder as the caller saw it
  std::filesystem::path document;
};
api::Async<Result<json::Value, std::string>> lead_handoff(std::shared_ptr<state::ControlPlaneState> st, LeadPart lead,
                                                          HandoffSeat old);
void start_claimed_lead_handoff(std::shared_ptr<state::ControlPlaneState> st, LeadPart lead, HandoffSeat old,
                                std::string key);

// The seat brought to its prompt: one Escape when it is busy, then up to
// 15 s of looks.
api::Async<int> interrupt_and_settle(seats::SeatEntry seat);
// The old lead's retirement: its tab's label, then the notice typed.
api::Async<int> type_retire_notice(std::filesystem::path root, seats::SeatEntry seat, std::string project,
                                   std::string successor);

}  // namespace rez::session_handoff_fresh
