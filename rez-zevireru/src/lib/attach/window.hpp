#pragma once
// The window's side of an attached window: its listener on 127.0.0.1,
// through which kivd reaches it (window events, the requests only a window
// can serve), behind the process's secret in X-REZ-Desktop; the
// "desktop-registration" task that tells kivd where the listener is; the
// unregistration when the window goes; the took-over flag.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::http {
class Service;
}

namespace rez::desktop {

// 24 random bytes as 48 lowercase hex characters, made on first use.
const std::string& window_secret();
// The header holds exactly the secret (every byte compared, whatever
// differs); a value that is not visible ASCII counts as missing.
bool check_window_secret(std::optional<std::string_view> header);

// The listener's routes: the secret first (401 {"error":"authentication
// required"}), then POST /api/desktop/emit (to the in-window emitter:
// {"delivered": bool}) and the desktop-only rows of the route table, which
// answer 501 until the window serves them. No CORS, nothing logged.
std::shared_ptr<http::Service> window_router();

// Binds 127.0.0.1 on a free port and serves window_router on the process's
// runtime until the process ends: the port, or why it could not.
Result<std::uint16_t, std::string> open_window_listener();

// One registration with kivd: none on a 2xx answer, else "kivd answered
// {status} {reason}" or the client's failure.
std::optional<std::string> register_once(std::uint16_t service_port, std::uint16_t listener_port);
// The "desktop-registration" task: register_once at once and every 10 s
// until the took-over flag is set; a line on standard error whenever the
// outcome changes.
void start_register_loop(std::uint16_t service_port, std::uint16_t listener_port);
// DELETE /api/desktop?pid= of this process (1 s limit); the answer and any
// failure are ignored.
void unregister(std::uint16_t service_port);

// Set once the window has taken the place of its vanished kivd (the IPC
// commands' took-over flag).
bool took_over();
void set_took_over();

// REZ_TAKEOVER_GRACE_SECS as whole seconds ("+" allowed), else 6.
std::chrono::seconds takeover_grace();

}  // namespace rez::desktop
