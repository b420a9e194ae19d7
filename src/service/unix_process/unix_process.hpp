#pragma once
// Child processes of the local servers. Those that listen on a fixed
// loopback port (the audio engine, n8n, the MCP sidecar): before starting
// one whose health probe did not answer, its starter asks whether something
// else still holds the port.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::unix_process {

// Starts the command as it is configured: its program, arguments, folder,
// environment and streams. The command is consumed: the descriptors it
// hands the child (Stdio::Fd) are closed once the child has started, or
// when it could not start. As every child of the service, it leads a process
// group of its own and does not inherit MACHINE_TOKEN. The error's message
// is the operating system's.
Result<launch::Spawned> spawn(launch::Command cmd);

// None when 127.0.0.1:<port> can be bound now (the probe's listener is
// closed at once). Otherwise the sentence naming the stale process, also
// written to the service log as an error of scope "child-lifecycle" with
// the detail {port, label}; the starter returns it and starts nothing.
std::optional<std::string> port_busy_message(std::uint16_t port, std::string_view label);

}  // namespace rez::unix_process
