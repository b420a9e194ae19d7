#pragma once
// The control-plane task: the per-process services that go with it, the
// router, and HTTP served on the loopback socket until the stop signal.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "http/http.hpp"
#include "runtime/runtime.hpp"
#include "state/state.hpp"

namespace rez::control_plane {

inline constexpr std::uint16_t kDefaultPort = 7421;

// REZ_API_PORT as a port, else 7421.
std::uint16_t port();

// The answer object of GET /api/health.
json::Value health_json(const state::ControlPlaneState& st);
// The same object as compact JSON text; the loop list's text is kept
// between answers while the registry and the remote listener stay as they are.
std::string health_text(const state::ControlPlaneState& st);

// The service the listeners serve: GET /api/health answers the health
// object; every other path 404 with an empty body. Requests on the
// loopback listener must name a loopback Host.
std::shared_ptr<http::Service> make_service(std::shared_ptr<state::ControlPlaneState> st);

// True for "127.0.0.1", "localhost", "[::1]", each with or without a port.
bool loopback_host(std::string_view host);

// Serves service on the bound listener until shutdown fires, then stops
// accepting and lets open connections finish. Fails with "serve: {error}".
boost::asio::awaitable<Status> listen(boost::asio::ip::tcp::acceptor listener,
                                      std::shared_ptr<state::ControlPlaneState> st,
                                      std::shared_ptr<http::Service> service,
                                      std::shared_ptr<runtime::Event> shutdown);

}  // namespace rez::control_plane
