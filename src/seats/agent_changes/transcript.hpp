#pragma once
// A Claude Code session transcript replayed as agent changes: every edit
// tool call that did not fail goes through the hook parser as if the hook
// had fired, for the catch-up of payloads the live hook lost. Bounded: the
// first 256 MiB of the file, 1 MiB a line, 20,000 tool uses, about 64 MiB of
// kept JSON. Stores nothing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "seats/agent_changes/change.hpp"
#include "base/json/value.hpp"

namespace rez::transcript {

struct ToolUse {
  std::string id;
  std::string name;
  json::Value input;
  std::optional<json::Value> response;
  std::int64_t time_ms = 0;
  std::uint32_t turn = 0;
  bool failed = false;
};

struct ClaudeScan {
  std::vector<ToolUse> uses;
  std::size_t kept_bytes = 0;
  std::uint32_t turn = 0;
  std::unordered_map<std::string, std::size_t> latest;  // tool use id -> its last place in uses
};

inline constexpr std::uint64_t kMaxTranscriptBytes = 268'435'456;
inline constexpr std::size_t kMaxTranscriptLine = 1'048'576;  // bytes, its line feed not counted
inline constexpr std::size_t kMaxToolUses = 20'000;
inline constexpr std::size_t kMaxKeptBytes = 67'108'863;

// One transcript line (without its line feed) into the scan.
void scan_claude_line(std::string_view line, std::int64_t fallback_ms, ClaudeScan& scan);
// Every line of the file's first `max_bytes` bytes; the lines skipped
// (over-long ones, plus one for a read error). False when it cannot be opened.
bool scan_claude_lines(const std::filesystem::path& file, std::int64_t fallback_ms, ClaudeScan& scan,
                       std::size_t* skipped = nullptr, std::uint64_t max_bytes = kMaxTranscriptBytes);

// The changes the session made, in transcript order; empty when the file
// cannot be read.
std::vector<agent_changes::AgentChange> claude_changes(const std::filesystem::path& file, const std::string& session,
                                                       const std::optional<std::string>& folder,
                                                       std::int64_t fallback_ms);

}  // namespace rez::transcript
