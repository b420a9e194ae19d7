#pragma once
// What the agent-session routes answer: the listing joined with the
// projects and the live sessions, one session's detail, and the resume
// plan of a Claude Code session. Blocking: run on the pool.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "seats/claude_sessions/claude_sessions.hpp"

namespace rez::claude_sessions {

// A session running now: from the hook registry, or from a process file
// of Claude Code whose process is alive ("running").
struct LiveSession {
  std::string status;
  std::optional<std::string> tab_id;
  std::int64_t updated_at = 0;
  bool operator==(const LiveSession&) const = default;
  static const json::Record<LiveSession>& json_record();
};
using LiveMap = std::map<std::string, LiveSession, std::less<>>;

// The hook registry's sessions, then the `~/.claude/sessions/*.json`
// process files of live processes the registry does not name. Never fails.
LiveMap live_sessions();
// The same with the process folder and the clock given (tests).
LiveMap live_sessions_in(const std::filesystem::path& process_folder, std::int64_t now_ms);
// Whether a process of that id exists (0 never does).
bool pid_alive(std::uint64_t pid);

// 1 to 64 bytes, each an ASCII letter, a digit, '-' or '_'.
bool is_session_id(std::string_view id);
// "codex resume <id>", "agy --conversation <id>", else "claude --resume
// <id>"; empty for an id that is not a session id.
std::string resume_command(std::string_view agent, std::string_view id);

// One row of the listing: the summary's keys, then these.
struct SessionRow {
  SessionSummary summary;
  std::optional<std::string> project_id, worktree;
  std::optional<LiveSession> live;
  std::string resume_command;
  static const json::Record<SessionRow>& json_record();
};

struct SessionList {
  std::vector<SessionRow> sessions;
  std::int64_t scanned_at = 0;
  std::vector<IndexRoot> roots;
  static const json::Record<SessionList>& json_record();
};

// The list query as the route reads it.
struct ListQuery {
  std::optional<std::string> scope, project_id, agent, order, include_empty, q;
  std::optional<std::uint64_t> limit;
};
inline constexpr std::uint64_t kDefaultLimit = 200;

// The rows filtered, joined, sorted by updatedAt and cut to the limit.
SessionList list_answer(const ListQuery& q, const SessionIndex& index, const std::vector<ProjectRoot>& known,
                        const LiveMap& live, std::int64_t now_ms);

struct SessionTurn {
  std::string role, text;
  std::vector<std::string> tools;
  std::optional<std::string> timestamp;
  static const json::Record<SessionTurn>& json_record();
};

struct SessionSubagent {
  std::string agent_id;
  std::optional<std::string> description, agent_type, model;
  std::optional<std::uint32_t> spawn_depth;
  std::optional<std::string> tool_use_id, started_at, updated_at;
  std::string status = "unknown";
  static const json::Record<SessionSubagent>& json_record();
};

struct SessionDetail {
  SessionSummary summary;
  std::string first_prompt_full;
  std::vector<SessionTurn> latest_turns;
  std::vector<std::string> models;
  std::map<std::string, std::uint32_t> tools;
  std::vector<SessionSubagent> subagents;
  static const json::Record<SessionDetail>& json_record();
};

inline constexpr std::size_t kFullPromptChars = 4000;
inline constexpr std::size_t kLatestTurns = 6;
inline constexpr std::size_t kTurnChars = 2000;

// The summary read again for its detail: the person's whole first prompt
// (at most 4000 characters), the last six turns, the models and tool
// tally, and (Claude Code) the sub-agent roster; for Antigravity the first
// prompt and the last prompts of its prompt log. A file that cannot be read
// gives the summary with the rest empty.
SessionDetail session_detail(const SessionSummary& summary);
// The detail of the session of that id (find_session), none when no
// session has it.
std::optional<SessionDetail> load_detail(std::string_view id);

// The detail answer: the detail's keys, then projectId, worktree and live
// (null when absent) and resumeCommand.
json::Value detail_answer(const SessionDetail& d, const std::vector<ProjectRoot>& known, const LiveMap& live,
                          std::string_view id);

// What a resume resolves to, or the refusal (status, sentence).
struct ResumePlan {
  std::string project_id, folder, label, profile;
  std::optional<std::string> worktree;
  bool fork = false;
};
struct ResumeRefusal {
  std::uint16_t status = 400;
  std::string sentence;
};
struct ResumeAsk {
  std::optional<std::string> project_id, worktree, profile;
  bool fork = false;
};
// Session, project, worktree and folder; the profile as asked, else
// "claude".
std::variant<ResumePlan, ResumeRefusal> resolve_resume(const std::filesystem::path& projects_root,
                                                       std::string_view id, const ResumeAsk& ask);

}  // namespace rez::claude_sessions
