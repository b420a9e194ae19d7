#pragma once
// The control plane's serving task. Brings in Asio: included only where the
// service runs (kivd's serve and the tests that speak HTTP to it).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "base/result/result.hpp"
#include "app/control_plane/control_plane.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::control_plane {

// Serves service on the bound listener until shutdown fires, then stops
// accepting and lets open connections finish. Fails with "serve: {error}".
boost::asio::awaitable<Status> listen(boost::asio::ip::tcp::acceptor listener,
                                      std::shared_ptr<state::ControlPlaneState> st,
                                      std::shared_ptr<http::Service> service,
                                      std::shared_ptr<runtime::Event> shutdown);

}  // namespace rez::control_plane
