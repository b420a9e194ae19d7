#pragma once
// The routes that change a project's Worker folders: a new Worker, the
// probe of a folder offered as its source, removal (and undeploying),
// marking a Worker as a template, converting a folder, and the function
// template catalogue; and the routes that open a Worker's dev, logs, deploy
// and setup commands in run tabs of the window.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json/value.hpp"

namespace rez::api {
class Routes;
}

namespace rez::cloudflare_api {

void worker_folder_routes(api::Routes& routes);

// Asking the window for a run tab goes through the window bridge (a module
// of the terminals), which the composition installs: the status and body it
// answers an open request (an OpenTabRequest object) with. Unset, the run
// tab routes answer 503.
struct OpenedTab {
  std::uint16_t status = 200;
  json::Value body;
};
using RunTabOpener = OpenedTab (*)(const std::filesystem::path& root, bool person, const std::string& project_id,
                                   const json::Value& request);
void set_run_tab_opener(RunTabOpener opener);

}  // namespace rez::cloudflare_api
