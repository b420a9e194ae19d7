#pragma once
// GET /api/terminal/external (the terminal programs of this computer and
// what a press opens) and POST /api/terminal/external/open (a project's
// folder, a worktree's, a folder inside either, or any absolute folder).
namespace rez::api {
class Routes;
}

namespace rez::external_terminal {
void router(api::Routes& routes);
}
