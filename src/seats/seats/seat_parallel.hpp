#pragma once
// The fence a Claude Code seat starts behind: how much parallel work of its
// own (sub-agents, an in-process team, workflows) it may do, written into
// its one --settings and its environment, with notes for the caller.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::seats {

enum class ParallelMode : std::uint8_t { Economy, Quality };
enum class ParallelKind : std::uint8_t { Single, Team, Workflow };
const json::Words<ParallelMode>& json_words(ParallelMode);
const json::Words<ParallelKind>& json_words(ParallelKind);

// A seat's parallel settings, as the executor's jobs file and the
// orchestration answers write them.
struct SeatParallel {
  ParallelMode mode = ParallelMode::Economy;
  ParallelKind kind = ParallelKind::Single;
  bool fast = false;
  std::optional<std::uint32_t> team_size;
  std::uint32_t max_agents = 1;  // 1 to 5
  std::optional<std::string> subagent_model, refused;
  bool seats_only = false;  // an orchestrator of seats: no in-process agents
  static const json::Record<SeatParallel>& json_record();
};

struct ParallelFence {
  json::Object settings;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> notes;
};

namespace seat_parallel {

// One seat alone in economy, with the governor's per-seat cap (1 to 5).
SeatParallel config_default();
// The default with seatsOnly for the roles "orchestrator" and
// "orchestration-agent" (exact case); none for any other.
std::optional<SeatParallel> config_from_request(const std::optional<std::string>& role);
// Folds the fence into the seat's arguments (one --settings left) and
// environment; on an error nothing of the environment is changed.
Result<ParallelFence> run(std::vector<std::string>& args, std::map<std::string, std::string>& env,
                                       const std::optional<std::filesystem::path>& folder, const SeatParallel& p);
// {mode, kind, teamSize, maxAgents, notes} for the start's answer.
json::Value report(const SeatParallel& p, const ParallelFence& f);

}  // namespace seat_parallel

}  // namespace rez::seats
