#pragma once
// The set-up every long-running program of the system does once, first
// thing: the service and the desktop window alike.
namespace rez::startup {

// Crash hook, the descriptor limit and the process's first log line.
// Called once per run, before the process takes any lock.
void process_setup();

// Raises the soft limit on open descriptors to the hard one, so the
// listeners' connection caps (taken from it) leave room for everything
// else. False when the system refused.
bool raise_descriptor_limit();

}  // namespace rez::startup
