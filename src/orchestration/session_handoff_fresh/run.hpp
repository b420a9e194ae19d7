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

#include "governance/seat_grants/caller.hpp"
#include "seats/seats/seats.hpp"
#include "terminals/seat_record/seat_record.hpp"
#include "base/json/record_fwd.hpp"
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

// The lead part of a hand-off. The ready call gives the document the lead
// declared; without one the lead is asked to drain (unless `skip_drain`),
// and after the request's wait with no document the system writes one
// (with `write_if_silent`) or gives up. Then the old session is brought to
// its prompt, the lease passes to `<name>-c<n>` (marked in flight until its
// start ends), the old session is retired (label, notice) and the new lead
// starts from the document; a failed start gives the lease back.
struct LeadPart {
  std::optional<double> threshold;
  std::string project;
  seat_grants::Who holder;  // the lease holder as the caller saw it
  std::optional<std::filesystem::path> document;
  bool skip_drain = false;
  bool write_if_silent = true;
};
// A fork: a fresh seat that branches off a session that keeps running.
struct ForkSpec {
  std::optional<std::string> label;  // the branch's tab label; default "<old seat> (fork)"
  std::optional<std::string> after;  // the tab the window opens the branch's tab after
  bool plain = false;                // no summary is asked of the running session
};
struct HandoffRequest {
  std::optional<double> percent;
  std::string reason;
  std::optional<std::string> caller_grant;  // the grant of the agent that asked, when one under a grant asked
  std::chrono::milliseconds wait{std::chrono::seconds(180)};  // to settle, and again for the document
  std::chrono::milliseconds poll{std::chrono::seconds(1)};
  std::optional<LeadPart> lead;  // a lead hand-off
  std::optional<ForkSpec> fork;  // a fork instead of a hand-off
};

// A hand-off as the catalog and the changelog record it, and as its answer
// gives it back. The old seat's side: kind and closed for a hand-off,
// retired too for a lead's; a failed hand-off names the seat and session only.
struct HandoffFrom {
  std::string seat;
  std::optional<std::string> session, kind;
  std::optional<bool> closed, retired;
  static const json::Record<HandoffFrom>& json_record();
};
struct HandoffTo {
  std::string seat;
  std::optional<std::string> session;
  std::string prompt;
  static const json::Record<HandoffTo>& json_record();
};
struct HandoffEvent {
  std::string at, project;
  HandoffFrom from;
  HandoffTo to;
  std::string handoff, written_by;
  std::vector<std::string> missing;
  std::string reason;
  std::optional<double> percent;
  std::optional<std::string> loadout, tier;
  bool fork = false;
  std::optional<bool> lead;  // a lead's hand-off only
  static const json::Record<HandoffEvent>& json_record();
};
struct HandoffFailed {
  std::string at;
  std::optional<std::string> project;
  HandoffFrom from;
  std::string reason, failed;
  static const json::Record<HandoffFailed>& json_record();
};
struct HandoffAnswer {
  bool ok = true;
  json::Value handoff;  // the recorded event, or null
  json::Value started;  // the fresh seat's start answer
  static const json::Record<HandoffAnswer>& json_record();
};

// The old seat as the hand-off captured it.
struct HandoffSeat {
  seats::SeatEntry seat;
  std::string profile;  // the terminal's profile, else the agent kind
  std::optional<seat_record::SeatMeta> meta;  // what the seat's terminal keeps of it
  bool is_seat = true;  // a live registered seat
};

// The seat's entry and its terminal's profile and meta.
HandoffSeat capture_seat(const seats::SeatEntry& e);
// The agent session id when the seat knows it, else its terminal id.
std::string session_key(const seats::SeatEntry& e);
// A fork's key: "<session key>:fork".
std::string fork_key(const seats::SeatEntry& e);
// It runs under a grant (its entry or its meta says so), its meta names an
// agent it was started for, or its name starts "orc-".
bool is_managed(const HandoffSeat& s);
// <project folder>/.rez/handoffs/<stem>-<n>.md: the key's ASCII letters,
// digits and '-' (at most 36), the smallest free n from 1 to 999, else "x".
std::filesystem::path handoff_path(const std::filesystem::path& project_dir, std::string_view key);
// The document the system writes when the agent wrote none in time.
std::string mechanical_document(std::string_view seat, const std::optional<std::string>& original,
                                const std::optional<std::string>& record);

// The seat path, or the lead's when the request carries a lead part: the
// result {ok, handoff, started}, or the sentence why not.
api::Async<Result<json::Value, std::string>> fresh_handoff(std::shared_ptr<state::ControlPlaneState> st,
                                                           HandoffRequest req, HandoffSeat old);

api::Async<Result<json::Value, std::string>> lead_handoff(std::shared_ptr<state::ControlPlaneState> st,
                                                          HandoffRequest req, HandoffSeat old);

// Starts the job for a key the caller has claimed (keys.hpp): the key
// leaves the running set at the end and joins handed-off or failed; a
// failure is appended to the catalog and logged as a warning from `source`.
// A fork's key only leaves the running set, and its failure is logged only.
void start_claimed_handoff(std::shared_ptr<state::ControlPlaneState> st, HandoffRequest req, HandoffSeat old,
                           std::string key, std::string source);

// ---- steps the seat and the lead paths share ---------------------------------

// The path of a new hand-off document of the project (blocking), its
// folder made; the sentence why not.
Result<std::filesystem::path, std::string> document_path(const state::ControlPlaneState& st,
                                                         const std::string& project, std::string_view key);
// A pause that holds no thread; the coroutine goes on on the blocking pool.
api::Async<int> pause(std::chrono::milliseconds d);
// The document as the agent wrote it: a regular file of at most 256 KiB,
// opened without blocking on what is not one; none otherwise.
std::optional<std::string> read_document(const std::filesystem::path& p);
// True once the seat is idle or done; false when its terminal is gone or
// the wait passed.
api::Async<bool> wait_until_settled(seats::SeatEntry e, std::chrono::milliseconds wait,
                                    std::chrono::milliseconds poll);
// What the old session's transcript tells: the first thing it was asked
// (the text remembered for the seat comes first) and a record of its work.
struct FromTranscript {
  std::optional<std::string> first;
  std::optional<std::string> record;
};
api::Async<FromTranscript> original_request(seats::SeatEntry seat);

// The seat brought to its prompt: one Escape when it is busy, then up to
// 15 s of looks.
api::Async<int> interrupt_and_settle(seats::SeatEntry seat);
// The old lead's retirement: its tab's label, then the notice typed.
api::Async<int> type_retire_notice(std::filesystem::path root, seats::SeatEntry seat, std::string project,
                                   std::string successor);

}  // namespace rez::session_handoff_fresh
