#pragma once
// A Codex seat's rollout (JSON lines under the Codex sessions folder) when
// the session index does not name it: one terminal keeps the rollout it
// was given, and a rollout given to one terminal is not given to another.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rez::session_handoff_fresh {

// The first rollout written after the terminal started in `cwd`
// (codex_candidates: the newest three day folders, at most 40 files, 250 ms
// of slack) that is not given to another terminal. Kept for the terminal.
// Blocking.
std::optional<std::filesystem::path> find_codex_rollout(const std::filesystem::path& sessions,
                                                        const std::string& terminal_id, std::string_view cwd,
                                                        std::int64_t start_ms);
// The same under the Codex sessions folder.
std::optional<std::filesystem::path> find_codex_rollout_default(const std::string& terminal_id, std::string_view cwd,
                                                                std::int64_t start_ms);
// The message of the rollout's first user message. Blocking.
std::optional<std::string> codex_first_request(const std::filesystem::path& rollout);
// "The first thing this Codex session was asked: ..." with the rollout's path.
std::string codex_brief(std::string_view request, const std::filesystem::path& rollout);

}  // namespace rez::session_handoff_fresh
