#pragma once
// Which agent session a terminal started: Codex's from its session files
// (the newest three day folders, at most 40 files, the first written after
// the terminal started in its folder), Claude Code's from what its hooks
// reported for the terminal's tab; and whether a known id still belongs to
// the terminal.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rez::session_handoff_fresh {

// A session file that may be a terminal's.
struct CodexCandidate {
  std::filesystem::path file;
  std::string id;
  std::int64_t written_ms = 0;
};

// The rollouts begun in `folder` (compared with forward slashes) written no
// earlier than 250 ms before `start_ms`, among the newest 40 files of the
// newest three day folders below `sessions`; earliest written first (by
// name among equal times). Blocking.
std::vector<CodexCandidate> codex_candidates(const std::filesystem::path& sessions, std::string_view folder,
                                             std::int64_t start_ms);

// The open Claude Code session the hooks recorded for the terminal's tab
// (the terminal id when it shows in no tab) in that folder.
std::optional<std::string> claude_session_for_terminal(std::string_view folder, std::string_view terminal_id);

// The session a terminal of `kind` started in `folder` at `start_ms` (Unix
// ms): only "codex" and "claude" are known; Claude Code needs the terminal.
std::optional<std::string> find_for_terminal(std::string_view kind, std::string_view folder,
                                             const std::optional<std::string>& terminal_id, std::int64_t start_ms);

// Whether `id` may still be taken as the terminal's session; yes for kinds
// that cannot be checked.
bool is_terminal_session(std::string_view kind, std::string_view id, std::string_view folder,
                         const std::optional<std::string>& terminal_id);

}  // namespace rez::session_handoff_fresh
