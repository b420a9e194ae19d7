#pragma once
// Restoring the terminal panes of the session journal when the service
// starts. No terminal sessions exist yet, so nothing is restored; the
// switch and the report keep the form the service's start relies on.
#include <cstdint>
#include <filesystem>

#include "control/state/state.hpp"

namespace rez::session_restore {
// False when REZ_RESTORE, trimmed and lower-cased, is 0, no, off or false.
bool enabled();
struct Report {
  std::uint64_t panes = 0, files = 0, ms = 0, waiting = 0, skipped = 0, refused = 0;
};
// No terminal sessions exist yet: nothing is restored.
Report restore_panes(const state::ControlPlaneState& st, const std::filesystem::path& sessions);
}  // namespace rez::session_restore
