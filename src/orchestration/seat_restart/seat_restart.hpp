#pragma once
// The loop "seat-supervisor": it takes the ends of the seats the supervisor
// watches, decides with each seat's record whether to resume it on its
// conversation, leave it or give up on it, restarts a resumed seat alone,
// tells its coordinator by mail, and leaves a seat that keeps dying stopped
// with an Inbox card. At start it settles the seats whose resume the last
// stop of the service cut off.
#include <chrono>
#include <functional>
#include <memory>

#include "seats/seat_supervisor/seat_supervisor.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::seat_restart {

using Shared = std::shared_ptr<state::ControlPlaneState>;

// How long an exit waits before it is settled, so a stop that ended the
// seat has finished its own work.
inline constexpr std::chrono::milliseconds kSettle{1500};

// One exit, settled on the calling (blocking) thread.
void handle_exit(const Shared& st, const seat_supervisor::SeatExit& e);
// The seats that were resuming when the service last stopped: given up,
// their coordinators told, a card each; tried up to three times, `pause`
// between tries. False when some are left for the next start.
bool settle_interrupted(const Shared& st, const std::function<void()>& pause);
// The mail to the seat's coordinator ("lead" when it names none); whether
// it was sent (a failure is logged).
bool tell_coordinator(const seat_supervisor::Watched& w, const std::filesystem::path& root, const std::string& body);
// The seat was handed over to a fresh session: the project's lead lease
// lists it (or its session) as retired.
bool handed_off(const std::filesystem::path& root, const seat_supervisor::Watched& w);
// The grant of the seat's earlier incarnation, revoked unless the seat's
// live record still holds it or something alive was made from it.
void revoke_earlier_grant(const std::string& seat, const std::optional<std::string>& grant_id);
// The Inbox card about a seat that keeps dying.
void post_give_up_card(const seat_supervisor::Watched& w, const std::filesystem::path& root,
                       const seat_supervisor::ExitCause& exit, std::uint32_t limit);

}  // namespace rez::seat_restart
