#pragma once
// One captured file edit of an agent session, as the change store keeps it:
// one line of compact JSON per change, keys in a fixed order, absent values
// and false flags left out. The patch text itself is kept apart from the
// line (the store files it under its digest).
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace rez::agent_changes {

enum class ChangeOp : std::uint8_t { Create, Edit, Delete, Move };
enum class PatchState : std::uint8_t { Stored, None, TooLarge, Binary, Withheld };
enum class ChangeSource : std::uint8_t { Hook, Transcript, BashSnapshot, GitSnapshot, Direct, Backfill };

const json::Words<ChangeOp>& json_words(ChangeOp);
const json::Words<PatchState>& json_words(PatchState);
const json::Words<ChangeSource>& json_words(ChangeSource);

struct OrchRef {
  std::optional<std::string> id, node, dispatch;
  static const json::Record<OrchRef>& json_record();
};

struct AgentChange {
  std::uint8_t v = 1;
  std::string session;
  std::uint64_t seq = 0;
  std::string ts;         // ts_ms in whole seconds, RFC 3339 UTC
  std::int64_t ts_ms = 0;  // the capture time
  std::string cli;
  std::string agent;
  std::string work;
  std::optional<std::string> model, seat, tool_use_id;
  std::string tool;
  std::optional<std::uint32_t> turn;
  std::optional<std::string> prompt_id;
  std::string path;
  bool outside = false;
  std::optional<std::string> worktree, from;
  ChangeOp op = ChangeOp::Edit;
  std::optional<std::string> before_hash, after_hash;
  std::uint32_t adds = 0, dels = 0;
  std::optional<std::string> patch_ref;
  // Unset until the store settles it (the store writes no line without it).
  std::optional<PatchState> patch_state;
  bool redacted = false;
  ChangeSource source = ChangeSource::Hook;
  bool coarse = false;
  std::optional<std::string> cwd;
  std::optional<OrchRef> orch;
  std::string key;
  // Not in the line: the patch text the store files apart.
  std::optional<std::string> patch;
  static const json::Record<AgentChange>& json_record();
};

// A record with these fields, every optional one absent, counts 0, not
// outside, patch state unset.
AgentChange new_change(std::string session, std::string cli, std::string agent, std::string tool, std::string path,
                       ChangeOp op, ChangeSource source, std::int64_t ts_ms);

}  // namespace rez::agent_changes
