#pragma once
// How the window serves, as its set-up settled it, read by the IPC commands
// at each call. The set-up runs on a worker thread while the window's loop
// already runs; a command called meanwhile waits for it. The process mode
// itself is rez::mode (control/state/mode.hpp); the took-over flag lives
// here, set once by the takeover.
#include <cstdint>

#include "lib/ipc/commands.hpp"

namespace rez::ipc {

// What the set-up settled.
struct Settled {
  // The control plane the window talks to: the attached service's port,
  // else the one it serves (or tried to serve) itself.
  std::uint16_t port = 7421;
  // The window serves nothing and the port's holder is no Rez control
  // plane: the page gets no machine token (it would go to that holder).
  bool withhold_token = false;
  // The projects root.
  std::string root;
};

// The set-up has started: from now on current_state() waits for settle().
void begin_setup();
// The set-up is done; waiting calls go on. A later call replaces the values.
void settle(const Settled& s);
// The window took the place of a vanished service (the caller also sets
// rez::mode to Desktop). Stays set for the life of the process.
void set_took_over();

// Waits while a begun set-up has not settled; then the settled port (else
// REZ_API_PORT, else 7421), the process mode and the took-over flag.
State current_state();

// Back to the start (tests only): no set-up begun, nothing settled, not
// taken over.
void reset_for_test();

}  // namespace rez::ipc
