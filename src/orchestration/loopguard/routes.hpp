#pragma once
// The loop guard's and the side-call runner's routes under /api/economy,
// and what the guard reaches outside itself in the running service.
#include <filesystem>

#include "orchestration/loopguard/monitor.hpp"

namespace rez::api {
class Routes;
}

namespace rez::loopguard {

void router(api::Routes& routes);

// The guard's state: settings, the mode in force, envelopes, live turns,
// the latest journal lines and what judging has cost.
json::Value state_json();

// The judge through the side-call runner, notices to the Inbox of the
// project under `root` that owns the turn's folder, jobs on the blocking
// pool.
Services services_for(const std::filesystem::path& root);

// The project under root whose folder, or one of whose agent worktrees
// recorded under root, holds path (the deepest folder wins); none when no
// project does.
std::optional<std::string> project_for_path(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace rez::loopguard
