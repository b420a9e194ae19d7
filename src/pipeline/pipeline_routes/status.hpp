#pragma once
// The pipeline panel's one read of a project: its document and stages, the
// version and the files that disagree with it, the link to the machine's Git
// server and whether its stages that run on this machine have a runner; a
// suggestion from the checkout when there is no document yet. Only reads.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "v2/project_records/records.hpp"

namespace rez::pipeline_status {

// The "git" member of the view for the repository folder (none when the
// project has none). The machine's Git-server client gives it once it is
// bound; until then every project reads as not connected.
using GitBlock = std::function<json::Value(const std::optional<std::filesystem::path>& repo)>;
void set_git_block(GitBlock block);

// The view of the project (whose lookup the caller did); its sessions are
// read under the projects root.
json::Value build(const std::filesystem::path& root, const project::Project& project);

// Each (stage, runner label) pair, in order, as {stage, label}.
json::Value stage_label_objects(const std::vector<std::pair<std::string, std::string>>& pairs);

// The "no Git server" git member.
json::Value not_connected_block();

}  // namespace rez::pipeline_status
