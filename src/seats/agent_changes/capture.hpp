#pragma once
// Agent edits captured as they happen: the hook route hands each payload
// of an edit tool or a shell call to one of two bounded writer queues
// ("agent-changes-writer", 1,024 jobs; "agent-changes-shell", 256), each
// drained by a thread of its own that records the edits into the change
// store of the project the working folder belongs to. Intake never waits:
// a payload that cannot be queued is counted as dropped and left for a
// later catch-up from the session's transcript or working tree.
// REZ_AGENT_CHANGES off ("0", "no", "off", "false", trimmed) stops it all.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "seats/agent_changes/change.hpp"
#include "seats/claude_sessions/claude_sessions.hpp"

namespace rez::agent_changes {

inline constexpr std::uint64_t kMaxPendingBytes = 67'108'864;
inline constexpr std::size_t kEditQueueJobs = 1024;
inline constexpr std::size_t kShellQueueJobs = 256;
inline constexpr std::int64_t kSettingsMaxAgeMs = 30'000;
inline constexpr std::int64_t kSettingsRetryAgeMs = 5'000;
inline constexpr std::int64_t kOutsideFolderMs = 60'000;
inline constexpr std::size_t kOutsideFolders = 256;
inline constexpr std::int64_t kRecentEditMs = 120'000;
inline constexpr std::size_t kRecentEdits = 2000;
inline constexpr std::size_t kPendingSnapshots = 64;
inline constexpr std::string_view kOutsideReason = "outside any project, and history.recordMachineScope is off";

// The switch, read from the environment on every call.
bool enabled();
// At service start: when capture is off, the one log line saying so.
void start(const std::filesystem::path& root);

// Who posted a hook event: the x-rez-seat, x-rez-orch, x-rez-orch-node and
// x-rez-dispatch headers, copied onto every change made from it.
struct HookContext {
  std::optional<std::string> seat, orch, orch_node, dispatch;
};

// What recording reads of the projects root, taken at one moment: each
// project's folders (its own, its repository, its worktrees by name), the
// projects whose history.record is off, and history.recordMachineScope.
struct HistorySettings {
  std::filesystem::path root;
  std::vector<claude_sessions::ProjectRoot> entries;
  std::set<std::string, std::less<>> history_off;
  bool machine_scope = false;
  std::int64_t taken_ms = 0;
  bool records(std::string_view project) const { return !history_off.contains(project); }
};
HistorySettings take_settings(const std::filesystem::path& root, std::int64_t now_ms);

struct CaptureScope {
  std::filesystem::path store_folder;  // the project's folder, or the projects root
  std::optional<std::string> project, name;
  std::filesystem::path folder;  // the matched entry's folder, or the working folder
};
// The project whose folder holds the working folder (the longest match),
// else the machine scope when it is on; else the sentence why not.
Result<CaptureScope> resolve_scope(const HistorySettings& s, std::string_view cwd);

struct CaptureOutcome {
  std::vector<AgentChange> stored;
  std::vector<std::string> errors;
  std::optional<std::string> reason;
  std::size_t already = 0;
};

// One hook event recorded: the end of an edit tool from its own input, a
// shell call from the working tree before and after it (the "PreToolUse"
// snapshot kept until its "PostToolUse"); any other event is passed over.
CaptureOutcome capture_tool_call(const HistorySettings& s, const HookContext& who, const json::Value& payload,
                                 std::int64_t now_ms);

// Whether an edit tool recorded the path in the session less than 120 s
// before now.
bool recently_recorded(std::string_view session, std::string_view path, std::int64_t now_ms);

// One queued payload.
struct WriterJob {
  HookContext context;
  json::Value payload;
  std::uint64_t size = 0;
  std::filesystem::path root;
};
// What a writer thread keeps between jobs.
struct WriterCaches {
  std::optional<HistorySettings> settings;
  std::unordered_map<std::string, std::int64_t> outside;  // folder -> when it was found outside every project
};
// The clock of the writers (tests put their own in; empty: the real one).
using NowMs = std::function<std::int64_t()>;
void set_clock_for_tests(NowMs now);
// The work of a writer thread for one job, with its caches.
CaptureOutcome process_payload(const WriterJob& job, WriterCaches& caches);

// The hook route's intake; returns at once.
void enqueue_hook(const std::filesystem::path& root, const json::Value& payload, const HookContext& who);
// The bytes queued and not yet taken, and the payloads dropped since start.
std::uint64_t queued_bytes();
std::uint64_t dropped_payloads();

// One agent session as the sessions' history lists it.
struct AgentSession {
  std::string kind, session_id;
  std::optional<std::filesystem::path> transcript;
  std::int64_t started_ms = 0, ended_ms = 0;
  std::optional<std::string> folder;
  // Marks the end of a list: capture_all stops at this entry.
  bool ends_list = false;
};
// The session's edits from its transcript (claude) or rollout (codex), or
// its working tree (antigravity: at most 100 paths, 6 s of diffs), into the
// store of its folder's scope; another program's session gives the reason
// "no transcript reader for <kind> yet".
CaptureOutcome capture_session(const HistorySettings& s, const AgentSession& session, std::int64_t now_ms);

// Several sessions captured in order: a session that gave something to
// read is kept with its outcome (by its place in the list), one with
// nothing to read is counted as skipped, and each error of a capture is a
// failure "<session id>: <error>". An entry marked as the end of the list
// ends the loop there, itself not captured.
struct CapturedAll {
  std::vector<std::pair<std::size_t, CaptureOutcome>> captured;
  std::size_t skipped = 0;
  std::vector<std::string> failures;
};
CapturedAll capture_all(const HistorySettings& s, const std::vector<AgentSession>& sessions, std::int64_t now_ms);

// ---- the catch-up ----------------------------------------------------------------

inline constexpr std::int64_t kCatchUpWindowMs = 32'400'000;  // 9 hours
inline constexpr std::size_t kCatchUpSessions = 200;
inline constexpr std::int64_t kCaughtUpSlackMs = 60'000;

struct CatchUpCounts {
  std::uint64_t sessions = 0, edits = 0, already = 0, skipped = 0, failed = 0;
  std::vector<std::string> failures;  // "<session id>: <error>", in sweep order
};
// One sweep over the sessions the agents' history lists: those active in
// the 9 hours before now, newest first, at most 200. A session without a
// folder, or one its store captured no more than 60 s before its last
// activity, is passed over; one whose folder has no scope, or that gives
// nothing to read, is skipped; every other one is captured and counted.
CatchUpCounts catch_up_sweep(const HistorySettings& s, const std::vector<claude_sessions::SessionSummary>& sessions,
                             std::int64_t now_ms);
// "catch-up: read {sessions} session(s), stored {edits} edit(s), {already}
// already had, {skipped} skipped, {failed} failed; {dropped} hook
// payload(s) dropped since start".
std::string catch_up_line(const CatchUpCounts& c, std::uint64_t dropped);
// "catch-up: <failure>; <failure>…" of the first 10 failures ("… and <n>
// more" past them); none without a failure.
std::optional<std::string> catch_up_failures_line(const CatchUpCounts& c);

}  // namespace rez::agent_changes
