#pragma once
// The desktop window as the service knows it: the one registration of the
// window's loopback listener (its port, process and secret), the requests
// only a window can serve handed on to it, and window events sent to it.
#include <functional>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "net/http/http.hpp"

namespace rez::daemon {

struct DesktopRegistration {
  std::string secret;
  std::uint64_t since = 0;  // Unix seconds
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
};

// A copy of the slot's registration, or none.
std::optional<DesktopRegistration> read_desktop_slot();
// The registration while its process lives; a dead window's is dropped.
std::optional<DesktopRegistration> current_desktop();
// Empties the slot when it holds a registration with `port`.
void forget_desktop(std::uint16_t port);
// {"port", "pid", "since"}; never the secret.
json::Value desktop_json(const DesktopRegistration& d);

// 409 bodies for a caller that needs the window: none registered, or the
// registered one is gone.
json::Object needs_desktop();
json::Object desktop_gone();

// The headless service's forwarding of a desktop-only request: the same
// method, path and query to the live window's listener with its secret in
// X-REZ-Desktop and the caller's content type and body, nothing else of the
// caller's (no credentials); the window's status, content type and body
// come back. Blocking: run on the pool.
http::Response forward_desktop_request(const http::Request& req);

// A window event: published on the process's event channel (without a
// leading "center-tab://"); then, in the headless service, POSTed as
// {"event", "payload"} to the window's /api/desktop/emit, else handed to the
// in-window emitter. True only when the window said it took it; never
// fails. A window that cannot be reached loses its registration.
bool deliver_to_desktop(const std::string& event, const json::Value& payload);
// Sees every window event deliver_to_desktop is given, with its full name,
// before it goes out (the remote clients' "center-tab" topic). One tap;
// a later one replaces it.
using WindowEventTap = std::function<void(const std::string& event, const json::Value& payload)>;
void set_window_event_tap(WindowEventTap tap);

}  // namespace rez::daemon
