#pragma once
// Antigravity's sessions: one conversation file per conversation (never
// opened: its replies and tool calls are protobuf), the prompt log
// `history.jsonl` and the summary database `conversation_summaries.db`.
// The rows are kept in `antigravity-index.json` with a signature of the
// folder, and rebuilt only when the signature changes.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seats/claude_sessions/claude_sessions.hpp"
#include "terminals/hook_channel/session_files.hpp"  // cli_dir, file_stamp

namespace rez::antigravity_sessions {

inline constexpr std::string_view kConversationExtension = ".pb";

// 1 to 64 ASCII letters, digits, '-' or '_'.
bool is_conversation_stem(std::string_view stem);

struct Conversation {
  std::string id;
  std::int64_t modified = 0;  // Unix ms, 0 before 1970
  std::uint64_t size = 0;
};
// The accepted conversation files (regular files named <stem>.pb), by id.
std::vector<Conversation> conversations(const std::filesystem::path& folder);
// "<id>:<ms>:<size>" of each conversation in byte order, then
// "history:<stamp>" and "summaries:<stamp>", joined with '|'.
std::string signature(const std::filesystem::path& folder, const std::vector<Conversation>& found);

struct PromptEntry {
  std::string display;  // as typed, untrimmed
  std::optional<std::string> workspace;
  std::int64_t timestamp = 0;  // Unix ms; 0 when absent
};
// Conversation id -> its prompts, oldest first (equal times in file order).
// Slash commands, lines with a text `type` and blank prompts are left out;
// an unreadable file gives nothing.
std::map<std::string, std::vector<PromptEntry>> read_history(const std::filesystem::path& history_file);
// "/" and then only letters, digits, '-' and '_', two characters at least.
bool is_slash_command(std::string_view trimmed);

// A summary's last-modified text as "YYYY-MM-DDTHH:MM:SS.mmmZ"; none for the
// zero time, a zone other than UTC, or a text of another shape.
std::optional<std::string> normalize_time(std::string_view text);
// The folder of a summary's workspace URIs (a JSON array's first string, a
// JSON string, or the raw text): a file:// URI percent-decoded.
std::optional<std::string> workspace_folder(std::string_view uris);

// The sessions of the folder, through the cache file when its signature
// matches (scanned 0, cached every row); otherwise rebuilt, newest first,
// at most 2000, and the cache rewritten. Never fails.
claude_sessions::SessionIndex scan(const std::filesystem::path& folder,
                                   const std::optional<std::filesystem::path>& cache_file);

// One conversation's prompts, for its work record: its first prompt and every
// prompt as a (role, text) pair, from the prompt log beside the
// conversations folder of the row's file.
struct History {
  std::string first_prompt;
  std::vector<std::pair<std::string, std::string>> entries;  // role "user", the prompt
};
History history_of(const claude_sessions::SessionSummary& row);

// The folder a row's conversation lives under: two folders above its file
// (<folder>/conversations/<id>.pb), else the default one (cli_dir()).
std::filesystem::path folder_of(const claude_sessions::SessionSummary& row);
// One conversation's prompts from that folder's prompt log, oldest first
// (the conversation files themselves are protobuf and never opened).
std::vector<PromptEntry> prompts_of(const claude_sessions::SessionSummary& row);
// "YYYY-MM-DDTHH:MM:SS.mmmZ" of a Unix ms time; none before 1970.
std::optional<std::string> ms_text(std::int64_t ms);

}  // namespace rez::antigravity_sessions
