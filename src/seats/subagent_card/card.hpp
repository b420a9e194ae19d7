#pragma once
// Sub-agent activity cards: what a session's sub-agents are doing, from the
// hooks' roster and from each sub-agent's own transcript
// (<folder>/<session>/subagents/agent-<id>.jsonl, with an optional
// agent-<id>.meta.json beside it). Read-only; bounded reads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::hooks {
struct StatusEntry;
}

namespace rez::subagent_card {

// 1 to 100 of ASCII letters, digits, '-' and '_'.
bool is_safe_id(std::string_view id);
// Whitespace runs joined by one blank, trimmed; at most `n` characters; none
// when nothing is left.
std::optional<std::string> clip_text(const std::optional<std::string>& text, std::size_t n);
// <folder>/<stem>/subagents for an absolute <folder>/<stem>.jsonl whose stem
// is a safe id and which holds no "..".
std::optional<std::filesystem::path> subagents_dir(const std::filesystem::path& transcript);
// The id when it starts "agent-", else "agent-" and the id.
std::string agent_file_stem(std::string_view id);

struct SubagentMeta {
  std::optional<std::string> description, agent_type, model;
};
std::optional<SubagentMeta> read_meta(const std::filesystem::path& transcript, std::string_view agent_id);
std::string display_name(const std::optional<std::string>& description, const std::optional<SubagentMeta>& meta,
                         const std::optional<std::string>& agent_type, std::size_t position);

struct MessageUsage {
  std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
};
struct TranscriptDigest {
  std::optional<std::int64_t> first_time, last_time;
  std::optional<std::string> prompt, model;
  std::optional<json::Value> last_event;
  std::set<std::string> seen_tool_ids;
  std::map<std::string, MessageUsage> usage;
  std::map<std::string, std::uint32_t> tools;
  std::uint64_t lines = 0;
};
// Folds each line given by `next` (none at the end) into the digest; a line
// that is not valid UTF-8 ends the scan.
void scan_transcript(TranscriptDigest& d, const std::function<std::optional<std::string>()>& next);

// The card, or none: an unsafe agent id, or no entry, no transcript and no
// sidecar.
std::optional<json::Value> build_card(const std::optional<std::filesystem::path>& transcript,
                                      std::string_view session_id, std::string_view agent_id,
                                      const std::optional<json::Value>& entry, std::int64_t now_ms);
// The roster of a session's hook record, each named and typed.
json::Array session_subagents(const hooks::StatusEntry& e);

}  // namespace rez::subagent_card
