/*
 * Reads the restore switch from the environment; restoring itself ignores its arguments and
 * reports zeros.
 */
#include "repo/session_restore/restore.hpp"

#include "base/paths/paths.hpp"

namespace rez::session_restore {
bool enabled() { return !paths::env_switched_off("REZ_RESTORE"); }
Report restore_panes(const state::ControlPlaneState&, const std::filesystem::path&) { return {}; }
}  // namespace rez::session_restore
