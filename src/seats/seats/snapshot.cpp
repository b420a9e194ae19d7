/*
 * Builds the picture of what is live from three sources read one after another, not at a single
 * instant.
 */
#include "seats/seats/snapshot.hpp"

#include "seats/seat_supervisor/seat_supervisor.hpp"
#include "seats/seats/seats.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::seats {

agent_grants::SeatSnapshot live_snapshot() {
  agent_grants::SeatSnapshot s;
  for (const auto& e : list_entries())
    if (terminal_alive(e)) s.seats.insert(e.name);
  // An exit code marks a terminal that has ended though still listed.
  for (const auto& t : pty::list_terminals())
    if (!t.exit_code) s.panes.insert(t.id);
  for (auto& name : seat_supervisor::kept_running()) s.supervised.insert(std::move(name));
  return s;
}

}  // namespace rez::seats
