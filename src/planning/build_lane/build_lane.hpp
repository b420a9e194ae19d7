#pragma once
// A project's led build over HTTP: the lane view and its setting, the
// build briefing, the lead's start and next action, a completion recorded
// (and committed when it passed), and the lead's own run of a command; and
// the project briefing an agent reads first, with its composed draft.
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Routes;
}

namespace rez::build_lane {

void router(api::Routes& routes);

// Records the project as the one the control plane has open (what GET
// /api/session reports). The session store stands above this floor: the
// composition installs the writer; none set, nothing is written.
using OpenProjectWriter = std::function<void(const std::filesystem::path& root, std::string_view project_id)>;
void set_open_project_writer(OpenProjectWriter write);

// The build briefing {projectId, title, lane, trustCommands, cursor,
// stages, commands} of the read-only build view, or the loader's sentence.
Result<json::Value> build_briefing(const std::filesystem::path& root, std::string_view project_id);

}  // namespace rez::build_lane
