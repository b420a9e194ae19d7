#pragma once
// What a Claude Code session said: the person's prompts and the
// assistant's reply text of its transcript, one message a line, as the
// transcript search keeps them (tool calls and tool results never). They
// are read on their own, or beside the listing's summary in the same
// reading of the file, so that a search which lists the sessions reads
// each new transcript once.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rez::claude_sessions {

struct SaidMsg {
  std::string role;               // "user" or "assistant"
  std::optional<std::string> at;  // the line's "timestamp" when it is a string
  std::string text;               // trimmed, at most 4000 characters
};

// The messages of one transcript in its order, with the file's length and
// last write as it was opened (before its first line was read).
struct Said {
  std::int64_t mtime_ms = 0;  // Unix ms, 0 before 1970
  std::uint64_t size = 0;
  std::vector<SaidMsg> msgs;
};

// The messages of one transcript; none when it cannot be opened. A line is
// passed over when it holds "tool_use_id" (a tool result), is over 4 MiB,
// does not parse (as the full JSON parse decides, so bytes that are not
// UTF-8 too), or is neither a person's prompt nor an assistant line with
// text; a repeated key counts with its last value.
std::optional<Said> read_said(const std::filesystem::path& transcript);

// What the transcripts a listing read said, kept for the caller that asked
// (the search), while their text stays under a byte cap; further ones are
// dropped and read again when needed. Safe from several threads.
class SaidSink {
 public:
  explicit SaidSink(std::uint64_t cap_bytes) : cap_(cap_bytes) {}
  // Keeps what the transcript at `file_path` (the row's filePath) said.
  void keep(const std::string& file_path, Said said);
  // Takes it back when the file was read at exactly this last write and
  // length; none otherwise (it changed, or it was never kept).
  std::optional<Said> take(const std::string& file_path, std::int64_t mtime_ms, std::uint64_t size);
  // Lets go of all that was not taken.
  void clear();

 private:
  std::mutex m_;
  std::uint64_t cap_, held_ = 0;
  std::map<std::string, Said> said_;
};

}  // namespace rez::claude_sessions
