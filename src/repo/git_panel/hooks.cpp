#include "repo/git_panel/hooks.hpp"

namespace rez::git_panel {

namespace {
// Filled once at start-up, before a route is served.
Hooks g_hooks;
}  // namespace

void set_hooks(const Hooks& h) { g_hooks = h; }
const Hooks& hooks() { return g_hooks; }

}  // namespace rez::git_panel
