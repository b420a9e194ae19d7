#pragma once
// Starting the remote listener: bind, serve the control plane's service on
// it as a task of its own, and put it into the process-wide slot.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result/result.hpp"
#include "net/http/http.hpp"
#include "bridge/remote/settings.hpp"

namespace rez::remote {

// The text of a bound socket address: "0.0.0.0:7422", "[::]:7422".
std::string address_text(const std::string& ip, bool v6, std::uint16_t port);

// Binds settings.bind at port; on success serves service there (requests
// marked as remote), prints "[remote] serving on http://{address}", puts
// the listener into the slot and gives the bound address. The error texts
// are "bind address '{bind}' is not an IP", "bind {address}: {error}" or
// the system's error when the bound address cannot be read.
Result<std::string, std::string> start_serving(const ServeSettings& settings, std::uint16_t port,
                                               std::shared_ptr<http::Service> service);

// What the serve listener serves: the control plane's application over the
// shared state, installed by the control plane when it is built.
using ListenerApp = std::function<std::shared_ptr<http::Service>()>;
void set_listener_app(ListenerApp app);
// Stops a running serve listener, then starts one on the settings' bind and
// effective port with the installed application.
Result<std::string> restart_serving(const ServeSettings& settings);

}  // namespace rez::remote
