/*
 * Works out the journal's folder and its on/off switch from environment variables, anew at each
 * call; a given REZ_SESSIONS_DIR is used with nothing appended.
 */
#include "seats/session_journal/journal.hpp"

#include <cstdlib>

#include "base/env/env.hpp"
#include "base/paths/paths.hpp"

namespace rez::session_journal {
std::filesystem::path sessions_dir() {
  if (auto d = env::given("REZ_SESSIONS_DIR")) return *d;
  return paths::env_or_home("XDG_STATE_HOME", ".local/state") / "rez-platform" / "sessions";
}
bool enabled() { return !paths::env_switched_off("REZ_JOURNAL"); }
}  // namespace rez::session_journal
