#pragma once
// The desktop window as the service knows it: the one registration of the
// window's loopback listener (its port, process and secret), and window
// events sent to it. The forwarding of desktop-only requests is not built
// yet.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json/value.hpp"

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

// POSTs {"event", "payload"} to the window's /api/desktop/emit with its
// secret in X-REZ-Desktop: whether the window said it delivered it. A
// window that cannot be reached loses its registration.
bool deliver_to_desktop(const std::string& event, const json::Value& payload);

// Where the window runs the control plane itself, its own emitter takes
// the events; installed by the window.
using InWindowEmitter = std::function<bool(const std::string& event, const json::Value& payload)>;
void set_in_window_emitter(InWindowEmitter emit);

// A window event: "center-tab://" is dropped from its name; in the headless
// service it goes to the registered window, else to the in-window emitter.
// True only when a window took it; never fails.
bool emit_to_window(const std::string& event, const json::Value& payload);

}  // namespace rez::daemon
