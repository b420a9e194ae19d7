#pragma once
// The executor as the service runs it: the runner over the seats, the
// terminals, the agent grants, the window and the project checks; the
// daemon through the orchestration backend; and the loop "orch-exec".
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "orchestration/orch_exec/exec.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::orch_exec {

// The daemon through the orchestration backend slot (what tests replace).
std::shared_ptr<Daemon> service_daemon();
std::shared_ptr<Runner> real_runner(std::shared_ptr<state::ControlPlaneState> st);

// The tool sets of a worker seat's own grant.
inline constexpr const char* kWorkerToolsets[] = {"core", "knowledge", "orchestration", "history-edit"};

// The loop body: the context published once, the recovery once per
// process, then a tick per beat until the process stops.
boost::asio::awaitable<void> run(std::shared_ptr<state::ControlPlaneState> st);

}  // namespace rez::orch_exec
