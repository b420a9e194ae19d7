#pragma once
// What one agent session's transcript shows, for its work record: the first
// prompt, the last turn, the files it changed, its tool calls, the plan
// items it named and its turn counts.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "seats/claude_sessions/claude_sessions.hpp"

namespace rez::work_digest {

inline constexpr std::uint64_t kMaxTranscript = 268'435'456;  // 256 MiB read at most
inline constexpr std::uint64_t kTailBytes = 2'097'152;          // a tail read takes the last 2 MiB
inline constexpr int kMaxTextDepth = 6;
inline constexpr std::size_t kMaxTexts = 200;
inline constexpr std::size_t kMaxEmbeddedJson = 200'000;  // bytes: a longer text is never parsed
inline constexpr std::size_t kMaxMentions = 100;
inline constexpr std::size_t kMaxFiles = 400;
inline constexpr std::size_t kMaxPathBytes = 1000;

struct WorkDigest {
  std::optional<std::int64_t> first_event, last_event;  // Unix ms
  std::string cli;
  std::string first_prompt, last_turn;
  std::vector<std::string> files;  // as the transcript names them (trimmed), each once, at most 400
  std::map<std::string, std::uint32_t> tools;
  std::vector<std::string> task_refs, item_ids, node_ids;  // in order met, each once, at most 100
  std::optional<std::string> note;
  std::uint32_t prompts = 0, steps = 0;
  bool truncated = false;
};

// The paths an apply-patch text names, in its order, duplicates kept: the
// rest of each line (trimmed) that begins, after trimming, with "*** Add
// File: ", "*** Update File: ", "*** Delete File: " or "*** Move to: ".
std::vector<std::string> patch_files(std::string_view patch);
// Appends the text leaves of a value, members and items in order, down to
// depth 6 and while at most 200 texts are held; a text shorter than
// 200,000 bytes that begins with "{" or "[" and parses as JSON is
// collected as that value one level deeper instead.
void collect_texts(const json::Value& value, std::vector<std::string>& texts, int depth = 0);

// Plan task references (50.63-T09), item ids (task_1234) and node ids
// (task:x, feature:y) in the first 20,000 bytes of the text.
void collect_mentions(std::string_view text, WorkDigest& d);
std::uint32_t tool_total(const WorkDigest& d);
// A touched path, trimmed: kept when it is 1 to 1,000 bytes without a NUL,
// not yet listed, and fewer than 400 are.
void add_file(WorkDigest& d, std::string_view path);
// The first prompt, once: white space collapsed, at most 20,000 characters.
void set_first_prompt(WorkDigest& d, std::string_view prompt);
// The first prompt scrubbed and cut to 4,000 characters, the last turn to 2,000.
void finish(WorkDigest& d);

// A Claude Code transcript; an empty digest when it cannot be opened. With
// `tail`, a file over 2 MiB is read only in its last 2 MiB (from the first
// line that starts there) and the digest says it was cut.
WorkDigest from_claude(const claude_sessions::SessionSummary& s, bool tail = false);
// A Codex rollout (".zst" decompressed).
WorkDigest from_codex(const std::string& path);
// An Antigravity conversation: only its prompts are known (from the prompt
// log), with a note saying so.
WorkDigest from_antigravity(const claude_sessions::SessionSummary& s);
// By the session's program: "codex" and "antigravity" their own readers,
// anything else Claude Code's in its last 2 MiB, whose first prompt, when
// the file gave none, is the listing's (spaces collapsed, 20,000
// characters); finished.
WorkDigest read_session_evidence(const claude_sessions::SessionSummary& s);

}  // namespace rez::work_digest
