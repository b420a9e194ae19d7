#pragma once
// What is live now, for the sweep over the grants of vanished seats.
#include "governance/agent_grants/sweep.hpp"

namespace rez::seats {

// The names of the live seats of the registry, the ids of the live
// terminals (the panes, the seats' terminals among them), and the seat
// names of the seat supervisor's record.
agent_grants::SeatSnapshot live_snapshot();

}  // namespace rez::seats
