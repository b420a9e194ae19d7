#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "control/state/state.hpp"

namespace rez::remote {
// Reads the remote settings and, when serving is on, starts the remote
// listener with the control plane's service. Every failure ends in one
// line on standard error.
boost::asio::awaitable<void> boot(std::shared_ptr<state::ControlPlaneState> st);
}  // namespace rez::remote
