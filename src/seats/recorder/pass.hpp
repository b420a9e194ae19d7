#pragma once
// The recorder's pass and loop: queued events and the agent programs' own
// session listings become pending sessions; due ones (ended, or quiet for
// ten minutes) are recorded, at most four a pass.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "seats/claude_sessions/claude_sessions.hpp"

namespace rez::recorder {

struct PassCounts {
  std::uint64_t recorded = 0, indexed = 0;
  std::uint32_t unchanged = 0;
  std::uint64_t skipped = 0, failed = 0;
  std::uint32_t unresolved = 0, dropped = 0;
  std::uint64_t waiting = 0;
  std::string line() const;  // "recorded N run(s), indexed N more, ..."
};

inline constexpr std::int64_t kQuietMs = 600'000;
inline constexpr std::int64_t kActiveWindowMs = 21'600'000;
inline constexpr std::size_t kPerPass = 4;

// One pass over the projects root; `listing` gives the known sessions
// (claude_sessions::list_sessions by default).
using Listing = std::function<claude_sessions::SessionIndex(bool force)>;
PassCounts pass(const std::filesystem::path& root, const Listing& listing = {});

// Starts the loop "recorder" on a thread of its own: off (one log line)
// when REZ_RECORDER says so; else a first pass after 20 s or the first wake,
// then one after every 30 s or wake.
void start_loop(const std::filesystem::path& root);

}  // namespace rez::recorder
