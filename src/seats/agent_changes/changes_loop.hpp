#pragma once
// The loop "agent-changes": at start and every 6 hours the catch-up of the
// sessions of the last 9 hours (its summary line names the hook payloads
// dropped since start); the retention sweep of every project's agent change
// store at start, then at the first pass a day or more after the last one.
// Brings in Asio: include only where loops are started.
#include <filesystem>

#include "service/loops/supervise.hpp"

namespace rez::agent_changes {

inline constexpr std::chrono::hours kChangesPass{6};
inline constexpr std::int64_t kRetentionEveryMs = 86'400'000;

loops::Body changes_loop(std::filesystem::path root);
// At service start: with capture on, the loop; off, the one line saying so.
void start_loop(const std::filesystem::path& root);

}  // namespace rez::agent_changes
