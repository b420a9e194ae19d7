#pragma once
// Skill health: how often the agents' skills and sub-agents are used and how
// those uses fare. The Claude seats' hook events are followed turn by turn;
// when a turn stops its uses become lines of skill-uses.jsonl in the
// configuration folder, and GET /api/skills-health reads them back, grouped
// per skill and sub-agent, with how the orchestration nodes that used them
// ended (asked of the agent daemon) and whether a use called a rez_ tool its
// skill names.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::skill_health {

namespace fs = std::filesystem;

// One use of a skill or sub-agent within one turn: one line of the file.
struct SkillUse {
  std::int64_t at = 0;  // Unix ms at which the event that began it arrived
  std::optional<std::string> project;
  std::optional<std::string> seat;
  std::optional<std::string> orch;
  std::optional<std::string> node;
  std::string kind;  // skill or agent
  std::string name;
  std::vector<std::string> tools;  // distinct short names, first call first, at most 64
  std::uint32_t failures = 0;
  bool operator==(const SkillUse&) const = default;
  static const json::Record<SkillUse>& json_record();
};

// Who sent a hook event: the seat and the orchestration node it serves.
struct SeatContext {
  std::optional<std::string> seat;
  std::optional<std::string> orch;
  std::optional<std::string> node;
};

// Follows one Claude hook event. The uses the session's turn finished (on
// Stop), else none. `project` is asked only when a use begins.
std::vector<SkillUse> record_hook_event(const json::Value& event, const SeatContext& who,
                                        const std::function<std::optional<std::string>()>& project,
                                        std::int64_t now_ms);

// ---- the file ----------------------------------------------------------------

inline constexpr std::size_t kReadLines = 20'000;
inline constexpr std::uint64_t kRotateBytes = 16ull << 20;

// skill-uses.jsonl in the configuration folder.
fs::path uses_path();
// Appends each use as one line; the file moves to "<name>.1" once it holds
// 16 MiB. Failures are ignored.
void append_uses(const fs::path& path, const std::vector<SkillUse>& uses);
// The uses of the last `lines` lines (of the file, then of its ".1" when the
// file holds fewer), oldest first; a line that is not a use is skipped.
std::vector<SkillUse> read_uses(const fs::path& path, std::size_t lines = kReadLines);

// ---- the report ---------------------------------------------------------------

struct ReportQuery {
  std::optional<std::string> project_id;
  std::optional<std::string> name;
  std::int64_t since = 0;  // Unix ms
  std::int64_t days = 30;
};

// Whether the report counts the use.
bool keep_use(const SkillUse& use, const ReportQuery& q);

using NodeStatus = std::function<std::optional<std::string>(const std::string& orch, const std::string& node)>;
using SkillText = std::function<std::optional<std::string>(const std::string& name)>;

// The status of the node in the fetched orchestrations (id -> answer).
std::optional<std::string> node_status(const std::map<std::string, json::Value>& fetched, const std::string& orch,
                                       const std::string& node);

// One row of the report: a skill or sub-agent and how its uses fared.
struct SkillHealthRow {
  std::string kind;
  std::string name;
  std::uint32_t uses = 0;
  std::uint32_t seats = 0;
  std::int64_t last_at = 0;
  std::uint32_t clean_turns = 0;
  std::uint32_t turns_with_failures = 0;
  std::uint32_t nodes_done = 0;
  std::uint32_t nodes_failed = 0;
  std::uint32_t nodes_open = 0;
  std::optional<double> node_success;
  // {named, usesThatCalledOne, rate} or {notMeasurable, why}
  json::Value compliance;
  static const json::Record<SkillHealthRow>& json_record();
};

// The distinct rez_ tool names a text mentions, in byte order.
std::vector<std::string> named_tools(std::string_view text);

// One row per (kind, name), most used first, equal counts by name.
std::vector<SkillHealthRow> build_rows(const std::vector<SkillUse>& uses, const NodeStatus& status,
                                       const SkillText& text);

// The sources the report reads, replaceable in tests.
struct Sources {
  std::function<std::vector<SkillUse>()> uses;
  // An orchestration's answer from the agent daemon, none when the call failed.
  std::function<std::optional<json::Value>(const std::string& id)> orchestration;
  // The skills bank: (slug, text) in the bank's order.
  std::function<std::vector<std::pair<std::string, std::string>>()> bank;
};

// {rows, neverLoaded, days, uses, note}.
json::Value build_report(const Sources& sources, const ReportQuery& q);

// The orchestration through the agent daemon's orch_get.
std::optional<json::Value> fetch_orchestration(const std::string& id);

}  // namespace rez::skill_health
