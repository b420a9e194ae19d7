#pragma once
// The query records of the terminals API: the event stream's page, one
// terminal's screen and search, and the agent programs' view.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::terminals {

// GET /api/terminals/events: the cursor (`since`, `epoch`), how long to
// hold the request (`wait` seconds, 60 at most), the filters and the most
// events (1 to 1000).
struct TerminalEventsQuery {
  std::optional<std::uint64_t> since;
  std::optional<std::string> epoch;
  std::optional<std::uint64_t> wait;
  std::optional<std::string> project;
  std::optional<std::string> kind;
  std::optional<std::string> label;
  std::optional<std::string> terminal;
  std::optional<std::string> events;
  std::optional<std::uint64_t> limit;
  static constexpr bool kQuery = true;
  static const json::Record<TerminalEventsQuery>& json_record();
};

// GET /api/terminals/:id/screen: history rows (`scrollback`, 100000 at
// most), `format` (text or ansi) and whether soft wraps are joined.
struct ScreenQuery {
  std::optional<std::uint64_t> scrollback;
  std::optional<std::string> format;
  std::optional<bool> unwrap;
  static constexpr bool kQuery = true;
  static const json::Record<ScreenQuery>& json_record();
};

// GET /api/terminals/:id/search: the words, the two switches, the most hits,
// the lines of context, the history rows searched and the order (newest or
// oldest).
struct ScrollbackSearchQuery {
  std::optional<std::string> q;
  std::optional<bool> regex;
  std::optional<bool> case_sensitive;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> context;
  std::optional<std::uint64_t> scrollback;
  std::optional<std::string> order;
  static constexpr bool kQuery = true;
  static const json::Record<ScrollbackSearchQuery>& json_record();
};

// GET /api/terminals/agents: `recheck` (1 or true) looks for the agent
// programs again.
struct AgentsReadQuery {
  std::optional<std::string> recheck;
  static constexpr bool kQuery = true;
  static const json::Record<AgentsReadQuery>& json_record();
};

}  // namespace rez::terminals
