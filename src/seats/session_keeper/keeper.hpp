#pragma once
// The session keeper: when the journal of the terminals is written (a
// change at most once a second, every 10 seconds at least, nothing while
// the service stops its terminals), the guard that holds back one round
// that lost two or more terminals at once, and the last write at stop.
#include <atomic>
#include <cstdint>
#include <filesystem>

#include "control/state/state.hpp"

namespace rez::session_journal {
struct WriteCache;
}

namespace rez::session_keeper {
// Set when the service begins stopping its terminals; never cleared. No
// periodic round writes once it is set.
extern std::atomic<bool> STOPPING;

struct Report {
  std::uint64_t files = 0, panes = 0, histories = 0, bytes = 0, ms = 0;
};

// How many live terminals the journal keeps (those with a profile or a seat).
std::uint64_t alive_count();

// One periodic round under the journal's write lock: true when it held the
// write back (two or more terminals fewer than at the last write, and not
// forced).
// `root` is the projects root, whose workspace settings say whether screen
// histories are kept.
bool write_round(const std::filesystem::path& folder, session_journal::WriteCache& cache, bool force,
                 const std::filesystem::path& root);

// The last write at stop, once per process: sets STOPPING; skipped (and
// said so) when fewer of the last write's terminals are alive than it held.
Report final_write(const state::ControlPlaneState& st, const std::filesystem::path& sessions);
}  // namespace rez::session_keeper
