#pragma once
// One connection of this machine, as an executor host, to the hosted
// executor hub, and the loop "executor-host" that runs one at a time.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orchestration/executor_host/host.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::executor_host {

// The waits of the loop and the session; tests shorten them.
struct HostTimes {
  std::chrono::milliseconds sweep{5000}, ping{30000}, connect{15000};
  std::chrono::milliseconds disabled_wait{30000}, signed_out_wait{15000};
  std::chrono::milliseconds backoff_unit{5000}, backoff_cap{600000};
};
HostTimes& host_times();

// The wait after `failures` connection failures in a row: 5 s × 2^min(n, 7),
// at most 600 s (the unit and cap of host_times()).
std::chrono::milliseconds backoff_wait(std::uint32_t failures);

// "https://" → "wss://" (first occurrence), then "http://" → "ws://", then
// "/api/zevireru/executors/ws?ticket=" and the ticket as it is.
std::string hub_url(const std::string& builder_base, const std::string& ticket);

// The ticket from the builder's answer, or the session's error text.
Result<std::string> ticket_of(const BuilderResult& answer);

// One session to its end: the error text when it never connected.
boost::asio::awaitable<Status> session(std::shared_ptr<state::ControlPlaneState> st);

// The job sweep: every unreported job stepped once. Blocking.
void sweep_jobs(const std::shared_ptr<state::ControlPlaneState>& st);

// Restart recovery: each unreported job whose seat is not live is released
// and forgotten. Blocking.
void recover_jobs();

// The hub's message handed on: a dispatch and an abort each in a task of
// its own, an ack or nack to its reply slot.
void route_hub_message(std::shared_ptr<state::ControlPlaneState> st, HubMessage m);
void on_dispatch(std::shared_ptr<state::ControlPlaneState> st, DispatchMsg d);
void on_abort(AbortMsg a);

// The managed trailer block put into the repository's prepare-commit-msg
// hook (history::install_trailer_hook); the head commit, or
// "before-first-commit".
std::string prepare_run_repo(const std::string& repo);

// The loop body "executor-host"; never ends on its own.
boost::asio::awaitable<void> run(std::shared_ptr<state::ControlPlaneState> st);

}  // namespace rez::executor_host
