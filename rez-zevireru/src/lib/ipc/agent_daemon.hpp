#pragma once
// Where the page finds the agent daemon rez-zuzaro of this machine: its
// record (host, port, process) and token in the agents folder, checked by
// a short probe of its health address.
#include <expected>
#include <string>

namespace rez::ipc::agent_daemon {

struct Found {
  std::string url;    // "ws://HOST:PORT/ws"
  std::string token;  // the token file's text, trimmed
};

// The sentence on failure says what is missing and how to start it.
std::expected<Found, std::string> locate();

}  // namespace rez::ipc::agent_daemon
