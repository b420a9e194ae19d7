#pragma once
// Small operations that the handlers of single feature areas share: the
// spend meter's query filter, a fresh loop-guard tracker, the three-state
// setting check, two process-wide sets of texts and two passes over the
// agent grants.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_grants/grant.hpp"

namespace rez::spend {

struct SpendFilters {
  std::optional<std::string> purpose, mechanism, session, agent_cli, model;
};

// Appends " AND <column> = ?n" for each given, non-empty filter (purpose,
// mechanism, session, agent_cli, model in this order), pushing its value;
// n counts from 2 (?1 belongs to the calling query). mechanism "none"
// appends " AND mechanism IS NULL" and no parameter. Values never enter
// the SQL text.
void filter_clause(const SpendFilters& f, std::string& sql, std::vector<std::string>& params);

}  // namespace rez::spend

namespace rez::loopguard {

// What the loop guard keeps about one agent session's current turn.
struct Tracker {
  std::string key;  // the session
  std::filesystem::path cwd;
  std::filesystem::path repo;  // nearest folder at or above cwd holding .git, else cwd
  std::int32_t n = 0;          // the turn's number
  std::uint64_t started_ms = 0;
  std::uint64_t updated_ms = 0;
  std::uint32_t calls = 0, edits = 0, failures = 0, verifies = 0;
  bool judging = false, notified = false;
  std::vector<std::string> recent;                 // the latest calls, oldest first
  std::map<std::string, std::uint32_t> file_edits;  // edits per file
};

Tracker new_tracker(std::string key, std::filesystem::path cwd, std::int32_t n, std::uint64_t now_ms);

}  // namespace rez::loopguard

namespace rez::project {
// Exactly "on", "off" or "inherit".
bool is_tristate(std::string_view setting);
}  // namespace rez::project

namespace rez::guards {
// Records the text in the guards' process-wide set and returns a copy.
std::string remember_text(std::string_view text);
bool remembered(std::string_view text);
}  // namespace rez::guards

namespace rez::cards {
// Records a copy in the cards' process-wide set and returns the text.
std::string remember_text(std::string text);
bool remembered(std::string_view text);
}  // namespace rez::cards

namespace rez::agent_grants {

// The narrowest grant so far with its ranking numbers: the number of its
// tool sets, then the number of its projects (the largest number when one
// of them is "*").
struct RankedGrant {
  AgentGrant grant;
  std::uint64_t toolsets = 0;
  std::uint64_t projects = 0;
};

RankedGrant rank(AgentGrant g);

// Goes on from best through the remaining grants in order; a grant of the
// agent that is live at now and covers the project takes the place of the
// best one when it is strictly narrower (fewer tool sets, or as many and
// fewer projects), so among equals the earlier one stays.
RankedGrant narrowest_of(std::vector<AgentGrant> rest, RankedGrant best, std::string_view agent,
                         std::string_view project_id, std::int64_t now_secs);

// count plus the number of live grants that carry a seat.
std::uint64_t count_live_seat_grants(std::vector<AgentGrant> grants, std::uint64_t count, std::int64_t now_secs);

}  // namespace rez::agent_grants
