#pragma once
// The session start of an agent program in a terminal the service opens
// (a tab's profile, a remote client's terminal, a restored pane): what the
// agent reads is written beside it and the vault values its servers name
// are added to its environment, each step bounded in time. It never
// refuses a start: what it could not prepare is logged under
// "session-start".
#include <filesystem>
#include <optional>
#include <string>

#include "terminals/pty/pty.hpp"

namespace rez::materialize {

// For a program that is claude, codex or agy (by its file name, else by
// `agent`, claude or codex only), and nothing for any other. Antigravity
// with a project and a session folder gets its files (1.5 s at most) and
// then, when its servers name vault values, those values (3 s at most).
void terminal_session_start(const std::filesystem::path& root, const std::optional<std::string>& project,
                            const std::optional<std::string>& folder, const std::optional<std::string>& agent,
                            pty::SpawnSpec& spec);

}  // namespace rez::materialize
