#pragma once
// The look before a connection to the agent daemon: its daemon.json is read
// and its address checked to be this machine's, its health asked over a raw
// HTTP request, and only then its token read. Blocking: at most three waits
// of 300 ms (connect, write, read) and 64 KiB read.
#include <chrono>
#include <filesystem>
#include <string>

#include "base/result/result.hpp"

namespace rez::zuzaro {

inline constexpr std::chrono::milliseconds kProbeLimit{300};
inline constexpr std::size_t kProbeReadMax = 65536;
inline constexpr std::size_t kTokenMax = 500;
// The exact 60 bytes of the health request.
inline constexpr std::string_view kHealthRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

struct ZuzaroEndpoint {
  std::string url;    // ws://{host}:{port}/ws
  std::string token;  // never printed or logged
};

// The daemon's WebSocket address and token, or the one sentence that says
// what is wrong and how to start it. The host is one of 127.0.0.1,
// localhost, ::1, [::1] as written; it is never looked up: the connection
// goes to the loopback address of its family.
Result<ZuzaroEndpoint> probe_zuzaro(const std::filesystem::path& agents_root);

// Whether a process id names a live process (kill(pid, 0); EPERM counts as
// alive, 0 never does).
bool process_alive(std::uint64_t pid);

}  // namespace rez::zuzaro
