#pragma once
// The terminal registry as the rest of the service reads it. This build
// opens no terminals yet: the registry is empty until terminal sessions
// land here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rez::pty {

// A copy of one terminal session's state (the fields read so far).
struct TerminalInfo {
  std::string id;           // the canonical terminal id
  std::string terminal_id;  // the id the window knows it by
  std::optional<std::string> tab_id;
  std::optional<std::int32_t> exit_code;  // present once the process has exited
  std::int64_t started_at = 0;            // Unix milliseconds
  std::uint32_t pid = 0;                  // 0 when the system gave none
};

// Every terminal of the registry.
std::vector<TerminalInfo> list_terminals();

}  // namespace rez::pty
