#pragma once
// The session journal of the terminal panes: where it lives and whether it
// is kept. Writing and reading it come with the terminal sessions.
#include <filesystem>

namespace rez::session_journal {
// REZ_SESSIONS_DIR when set and not empty; else XDG_STATE_HOME (set and not
// empty) or ~/.local/state, joined with "rez-platform/sessions".
std::filesystem::path sessions_dir();
// False when REZ_JOURNAL, trimmed and lower-cased, is 0, no, off or false.
bool enabled();
}  // namespace rez::session_journal
