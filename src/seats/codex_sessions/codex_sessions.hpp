#pragma once
// Where the Codex agent program keeps its session logs.
#include <filesystem>

namespace rez::codex_sessions {

// REZ_CODEX_SESSIONS_DIR when set and not empty; else CODEX_HOME/sessions
// when CODEX_HOME is set and not empty; else ~/.codex/sessions.
std::filesystem::path sessions_dir();

}  // namespace rez::codex_sessions
