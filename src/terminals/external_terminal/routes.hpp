#pragma once
// GET /api/terminal/external (the terminal programs of this computer and
// what a press opens) and POST /api/terminal/external/open (a project's
// folder, a worktree's, a folder inside either, or any absolute folder).
namespace rez::api {
class Routes;
}

#include <filesystem>
#include <string>

namespace rez::external_terminal {
void router(api::Routes& routes);
// The machine's pinned terminal (terminal.externalTerminal of the projects
// root's workspace document), "auto" when it cannot be read.
std::string preferred(const std::filesystem::path& projects_root);
}
