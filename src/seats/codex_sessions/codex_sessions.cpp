/*
 * Reads the environment anew on each call, so a changed variable counts from the next call; the
 * folder itself is not checked.
 */
#include "seats/codex_sessions/codex_sessions.hpp"

#include "base/paths/paths.hpp"

namespace rez::codex_sessions {

std::filesystem::path sessions_dir() {
  if (auto v = paths::env_raw("REZ_CODEX_SESSIONS_DIR"); v && !v->empty()) return *v;
  if (auto v = paths::env_raw("CODEX_HOME"); v && !v->empty()) return std::filesystem::path(*v) / "sessions";
  return paths::home_dir() / ".codex" / "sessions";
}

}  // namespace rez::codex_sessions
