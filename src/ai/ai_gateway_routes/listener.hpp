#pragma once
// The gateway's own loopback listener: bound once per process by start(),
// and what it answers before a call is forwarded (the peer and Host checks,
// its health, the routing of a path to a preset, the token checks).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http/http.hpp"

namespace rez::runtime {
class Event;
}

namespace rez::ai_gateway {
struct GatewayPreset;
}

namespace rez::ai_gateway_routes {

using ai_gateway::GatewayPreset;

// Whether the listener says on standard output where it listens (the
// service's console line), or only in the service log (a program whose
// standard output is its answer).
enum class Console : std::uint8_t { Announce, Quiet };
// Spawns the listener task on the runtime the first time (unless
// REZ_GATEWAY is "off"); it serves until `stop` is set.
void start(std::shared_ptr<runtime::Event> stop, Console console = Console::Announce);
// The service's own provider calls (acp_gateway::call_config) go through
// this process's gateway while it is the active one and listening, on the
// gateway's service credential (the caller meters them itself).
void route_service_calls();
// For a program that makes provider calls without the control plane (the
// developers' command): the calls routed as route_service_calls does and,
// while the built-in gateway is the active one, its listener started
// (quietly) and waited for up to `limit`. The address it listens on, or
// none: then the calls go directly, as the service's do while its gateway
// is not listening.
std::optional<std::string> serve_service_calls(std::shared_ptr<runtime::Event> stop, std::chrono::milliseconds limit);
// The thread that settles ACP turns against the gateway's requests, once;
// it ends when `stop` is set (none: the runtime's stop signal).
void start_settle_thread(std::shared_ptr<runtime::Event> stop);

// The error answer in the format of the preset a request addressed (none:
// the default format).
http::Response error_answer(const GatewayPreset* preset, http::StatusCode status, std::string_view type,
                            std::string_view message);
struct PendingCall;
// The checks of a request's head (peer and Host, health, route, a live
// token): an answer, or none when the call goes on (then *pending holds
// what it goes on with).
std::optional<http::Response> check_head(const http::Request& head, PendingCall* pending);
// One request to the gateway listener, answered without its body.
http::Response handle_head(const http::Request& head);

}  // namespace rez::ai_gateway_routes
