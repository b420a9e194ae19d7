#pragma once
// The stall watch: each agent seat's last twenty tool calls, as its hook
// reported them, and whether they show its work has stalled (the same call
// over and over, the same failure coming back, an edit outside a node's
// files, a node's spend near its cap). In memory only.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/loopguard/observe.hpp"
#include "base/json/value.hpp"

namespace rez::stall_watch {

struct ToolCallEvent {
  std::string tool, summary;
  std::vector<std::string> files;
  std::optional<std::string> failure;
  std::uint64_t call_hash = 0;
  std::int64_t at_ms = 0;
};

struct SeatCalls {
  std::deque<ToolCallEvent> calls;  // oldest first, at most 20
  std::string cwd;
};

struct StallNudge {
  std::string message, key, kind;
};

struct CostShare {
  bool present = false;
  double spent = 0, cap = 0;
};

inline constexpr std::size_t kCallsKept = 20;
inline constexpr std::size_t kSeatsKept = 128;

// Records one hook payload of a seat ("PostToolUse" or
// "PostToolUseFailure"); anything else is ignored.
void record_hook(const json::Value& payload, std::optional<std::string_view> seat);
// The same with the loop guard's reading of the payload already made (the
// hook route reads each payload once for both).
void record_event(const json::Value& payload, loopguard::HookObservation event, std::optional<std::string_view> seat);
std::optional<SeatCalls> snapshot(std::string_view seat);
void forget(std::string_view seat);
std::size_t seat_count();

// The first finding of the calls: repeat, same-failure, scope (with file
// patterns), cost (with a spend share); none when the work goes on.
std::optional<StallNudge> check(const SeatCalls& calls, const std::vector<std::string>& scope, const CostShare& cost);

// An orchestration node's file patterns: its `files`, else its meta's.
std::vector<std::string> node_files(const json::Value& node);
// The whole-path regular expression of a file pattern.
std::string glob_regex(std::string_view pattern);
// Secrets redacted, white space collapsed, at most 300 characters.
std::string redacted(std::string_view text);

}  // namespace rez::stall_watch
