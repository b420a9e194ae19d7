/*
 * Gathers the names and ids that count as live from three sources: seats whose terminal is alive,
 * terminals without an exit code, and watched seats, of which those without a string name are
 * skipped.
 */
#include "agents/seats/snapshot.hpp"

#include "agents/seat_supervisor/seat_supervisor.hpp"
#include "agents/seats/seats.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::seats {

agent_grants::SeatSnapshot live_snapshot() {
  agent_grants::SeatSnapshot s;
  for (const auto& e : list_entries())
    if (terminal_alive(e)) s.seats.insert(e.name);
  for (const auto& t : pty::list_terminals())
    if (!t.exit_code) s.panes.insert(t.id);
  for (const auto& w : seat_supervisor::watched_seats())
    if (const json::Value* name = w.find("name"); name && name->is_string()) s.supervised.insert(name->as_string());
  return s;
}

}  // namespace rez::seats
