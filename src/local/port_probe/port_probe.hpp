#pragma once
// Whether a server already listens on a loopback port: a run-script tab asks
// before it opens the address its script serves. Only 127.0.0.1 and ::1
// are ever dialled.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rez::port_probe {

// The sentence of a port that is not 1 to 65535.
inline constexpr std::string_view kBadPort = "port must be an integer between 1 and 65535";

// An optional "+", then only decimal digits, 1 to 65535; none otherwise.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Connects to 127.0.0.1:port and [::1]:port at once; true when either
// connects within `within`. Nothing is sent; both are closed at once.
bool loopback_open(std::uint16_t port, std::chrono::milliseconds within = std::chrono::milliseconds(300));

}  // namespace rez::port_probe
