#pragma once
// The least forms of the areas the service's start and stop call into
// before those areas exist: each keeps the contract the service relies on
// (names, rows in the loop registry, reports) and does no more. An area
// that lands takes its entry out of here.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "control/state/state.hpp"

namespace rez::session_journal {
// REZ_SESSIONS_DIR when set and not empty; else XDG_STATE_HOME (set and not
// empty) or ~/.local/state, joined with "rez-platform/sessions".
std::filesystem::path sessions_dir();
// False when REZ_JOURNAL, trimmed and lower-cased, is 0, no, off or false.
bool enabled();
}  // namespace rez::session_journal

namespace rez::session_restore {
// False when REZ_RESTORE, trimmed and lower-cased, is 0, no, off or false.
bool enabled();
struct Report {
  std::uint64_t panes = 0, files = 0, ms = 0, waiting = 0, skipped = 0, refused = 0;
};
// No terminal sessions exist yet: nothing is restored.
Report restore_panes(const state::ControlPlaneState& st, const std::filesystem::path& sessions);
}  // namespace rez::session_restore

namespace rez::session_keeper {
// Set when an orderly stop begins; never cleared.
extern std::atomic<bool> STOPPING;
struct Report {
  std::uint64_t files = 0, panes = 0, histories = 0, bytes = 0, ms = 0;
};
// Sets STOPPING; with no terminal panes there is nothing to write.
Report final_write(const state::ControlPlaneState& st, const std::filesystem::path& sessions);
}  // namespace rez::session_keeper

namespace rez::data_sync {
// Registers "data-sync" and "data-sync-loop" (loop, running) and starts
// their two threads, once per process; they wait for the stop signal.
void start(const std::filesystem::path& root);
// Nothing to sync yet: ends the two threads.
void stop(std::chrono::milliseconds limit);
}  // namespace rez::data_sync

namespace rez::vault {
// Opens the vault back end once (nothing to open yet).
void open_backend();
}  // namespace rez::vault
