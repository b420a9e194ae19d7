#pragma once
// The agent daemon's one call: an operation and its arguments posted to the
// daemon's /rpc on this machine with its bearer token, its result or a
// failure back. The daemon is the maker's separate program; its folder is
// REZ_AGENTS_ROOT/.zuzaro (else ~/Agents/.zuzaro).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::tab_agents {

struct DaemonError {
  std::optional<std::uint16_t> status;  // present when the daemon answered
  std::string message;
};

// Blocks at most `within` for the whole exchange. The daemon's host must be
// 127.0.0.1, localhost or ::1, checked before its token is read.
Result<json::Value, DaemonError> call_daemon(std::string_view op, const json::Value& args,
                                             std::chrono::milliseconds within = std::chrono::milliseconds(1500));

}  // namespace rez::tab_agents
