#pragma once
// The folder a tool runs in for a project.
#include <optional>
#include <string_view>

#include "base/result/result.hpp"
#include "repo/resolve/targets.hpp"
#include "v2/project_records/records.hpp"

namespace rez::repofs {

// The caller's worktree when one is named (blank counts as none), else the
// project's own folders in the resolver's order.
Result<resolve::Root> resolve_working_dir(const project::Project& p, std::optional<std::string_view> folder);

}  // namespace rez::repofs
