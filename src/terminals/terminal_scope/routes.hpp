#pragma once
// GET /api/terminal/memory, and the memory scope every terminal the
// registry opens is wrapped in.
namespace rez::api {
class Routes;
}

namespace rez::terminal_scope {

// Installs the scope wrapper and the scope-failure handling on the terminal
// registry (once), and binds the memory report.
void install_terminal_scopes();
void router(api::Routes& routes);

}  // namespace rez::terminal_scope
