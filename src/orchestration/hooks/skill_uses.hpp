#pragma once
// The guard hooks' hand-off of every Claude hook event to skill health: the
// uses a stopped turn finished go to skill-uses.jsonl.
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/value.hpp"

namespace rez::hooks {

// The seat and orchestration node a hook event came from (its headers).
struct HookContext {
  std::optional<std::string> seat;
  std::optional<std::string> orch;
  std::optional<std::string> node;
};

// Follows the event; a use begun is credited to the project whose folder
// holds the event's `cwd`. Writing fails silently: the hook never does.
void record_skill_uses(const std::filesystem::path& projects_root, const json::Value& event, const HookContext& who);

}  // namespace rez::hooks
