#pragma once
// The system's OpenSSH client run against a git target's other computer:
// its option words, one script run with a reduced environment and a time
// limit, the failure of a run explained for the person, and the
// GIT_SSH_COMMAND text git's own transfers use.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "sync/gitremote/address.hpp"

namespace rez::sync::gitremote {

// How long one ssh run may take.
inline constexpr std::chrono::seconds kSshLimit{60};

std::vector<std::string> ssh_options(const GitRemoteTarget& t, std::optional<std::uint16_t> port);
// The address's own port, else the settings' port.
std::optional<std::uint16_t> effective_port(const GitRemoteTarget& t);
// The variables ssh gets from this process's environment (no other reaches it).
std::vector<std::pair<std::string, std::string>> ssh_environment();
// The remote script's standard output, trimmed, or the failure.
Result<std::string, SyncError> run_ssh(const GitRemoteTarget& t, const std::string& script,
                                       std::chrono::milliseconds limit = kSshLimit);
SyncError explain_ssh_failure(const GitRemoteTarget& t, std::int32_t code, std::string_view stderr_text);
std::string ssh_command(const GitRemoteTarget& t);

}  // namespace rez::sync::gitremote
