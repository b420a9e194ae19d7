#pragma once
// The Claude Code sessions of a project, read from the program's own
// transcripts (<Claude folder>/projects/<folder name>/<session id>.jsonl;
// the Claude folder is CLAUDE_CONFIG_DIR, else ~/.claude): which sessions
// ran in the project's folders, and one session's messages as text. Only
// files are read; nothing is run.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::agent_sessions {

namespace fs = std::filesystem;

// CLAUDE_CONFIG_DIR when set, else ~/.claude.
fs::path claude_dir();
// The name Claude Code gives a working folder under its "projects" folder:
// every byte but ASCII letters, digits and "-" written "-".
std::string folder_name(const fs::path& folder);

struct SessionEntry {
  std::string id;  // the transcript's name without ".jsonl"
  fs::path file;
  std::int64_t modified_ms = 0;
};
// The sessions that ran in one of the folders or below one, newest first,
// at most `limit`. A transcript counts by the working folder it names; one
// that names none, by the name of the folder it is filed under.
std::vector<SessionEntry> claude_sessions(const fs::path& claude, const std::vector<fs::path>& folders,
                                          std::size_t limit);

struct Message {
  std::string role;  // "user" or "assistant"
  std::string text;  // its text blocks joined by a line feed; tool calls and results left out
};
struct Session {
  std::vector<Message> messages;
  std::optional<std::string> title;  // the summary Claude Code gave it
  std::optional<std::string> time;   // the last message's time stamp
};
// Every line of the transcript that is a user or assistant message, in
// order (lines that are not JSON are skipped); "cannot read <file>" when
// it cannot be opened. At most 64 MiB of a file and 1 MiB of a line.
Result<Session> read_session(const fs::path& file);

// The first message of the session with words, and the latest assistant
// reply with words; empty when there is none.
std::string first_message(const Session& s);
std::string latest_reply(const Session& s);

}  // namespace rez::agent_sessions
