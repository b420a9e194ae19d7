#pragma once
// The hand-off watch: every poll interval it measures each live Claude or
// Codex seat's context and starts the hand-off of one that is idle and
// over its threshold, or whose agent asked to compact (the PreCompact hook
// is answered here). It never types and never writes a document itself.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "seats/seats/seats.hpp"
#include "base/json/value.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::session_handoff_fresh {

struct HandoffSettings;
struct HandoffSeat;

// REZ_HANDOFF_POLL_MS: a whole number of at least 200 (a leading "+"
// taken), else 15000.
std::chrono::milliseconds poll_interval(const char* value);
// The hand-off run's poll step: a fifth of the interval, from 200 to 2000 ms.
std::chrono::milliseconds poll_step(std::chrono::milliseconds interval);

// Tokens now in a session's context and, when known, its model's window.
struct ContextUsage {
  std::uint64_t tokens = 0;
  std::optional<std::uint64_t> window;
};
// At most a file's last 512 KiB, its first partial line dropped (invalid
// UTF-8 replaced); none when it cannot be read or is not a regular file.
std::optional<std::string> read_tail(const std::filesystem::path& path);
// Claude Code: the newest assistant message whose usage (input, cache-read
// and cache-creation tokens) sums above 0, window unknown. Codex: the newest
// token count's info.last_token_usage.input_tokens and model_context_window
// (tail_scan's readers).
std::optional<ContextUsage> claude_usage(std::string_view tail);
std::optional<ContextUsage> codex_usage(std::string_view tail);
// The seat's transcript (the hooks' record of its session, else the
// session index) read for its usage; none without a session or a reading.
std::optional<ContextUsage> read_context_usage(const seats::SeatEntry& seat);
// tokens × 100 ÷ the smaller of the model's window (when known, not 0) and
// `window`.
double context_percent(const ContextUsage& u, std::uint64_t window);

// An agent's session (no person types into it): the seat is managed
// (is_managed).
bool is_agent_session(const HandoffSeat& s);

// The PreCompact hook's answer: {"decision":"block","reason":…} for an
// automatic compaction of a seat whose mode is auto (the request then
// waits for the watch); none otherwise.
std::optional<json::Value> precompact_answer(const std::filesystem::path& root, const json::Value& body);
// The pre-compact requests the watch has not acted on yet, by session key.
bool has_precompact_request(std::string_view key);
void drop_precompact_request(std::string_view key);
// The seat's key is running a hand-off or holds a pre-compact request.
bool is_handing_off(const seats::SeatEntry& seat);

// One pass over the leads, then the seats (blocking: run it on the blocking
// pool).
void watch_pass(const std::shared_ptr<state::ControlPlaneState>& st, std::chrono::milliseconds step);

}  // namespace rez::session_handoff_fresh
