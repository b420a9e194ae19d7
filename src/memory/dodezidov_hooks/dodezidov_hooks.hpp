#pragma once
// Automatic capture of agent sessions into the memory engine: which hook
// events call for a capture, the per-session throttle, the per-project
// timings, and the status of capture.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::dodezidov_hooks {

namespace fs = std::filesystem;

// The key's text when it holds at least one character that is not white
// space (untrimmed), else none.
std::optional<std::string> json_text(const json::Value& v, std::string_view key);
// The settings' autoCaptureEnabled while the engine is switched on.
bool auto_capture_enabled(const fs::path& root);

// At most once per 120 s a session (a session end always), remembering the
// 500 most recent sessions. `now` is injectable for tests.
bool should_capture(std::string_view session, bool session_end,
                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
void forget_sessions();

void record_retain_timing(const std::string& project, std::uint64_t ms);
void record_recall_timing(const std::string& project, std::uint64_t ms);

// The answer of GET /api/dodezidov/auto/status.
json::Value auto_status(const fs::path& root, const std::optional<std::string>& project_id);

// The event a payload asks a capture for ("Stop", "SessionEnd", a manual
// "PostCompact"), else none.
std::optional<std::string> capture_event(const json::Value& payload);

// The digest job: the project's bank, its id, the session; success or the
// sentence.
using DigestJob = std::function<Result<void>(const std::string& bank, const std::string& project_id,
                                             const std::string& session, const fs::path& folder)>;
// The task the hook receiver starts for one payload: decides, throttles,
// runs the digest job, times and logs it. Blocking; run on the pool.
void auto_retain(const fs::path& root, const json::Value& payload, const DigestJob& digest);
// The digest job of a session: what it started with, its last assistant
// turn and the files it touched, retained "concise" as the document
// "session:<id>" (replacing an earlier digest); nothing when the session
// shows neither an opening nor a last turn.
Result<void> retain_session_digest(const std::string& bank, const std::string& project_id, const std::string& session,
                                   const fs::path& folder);

}  // namespace rez::dodezidov_hooks
