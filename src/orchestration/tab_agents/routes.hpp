#pragma once
// GET /api/projects/:id/tab-agents (the roster) and
// GET /api/projects/:id/tab-agents/:view/context (the brief a seat started
// in that view would be given now, without starting anything).
namespace rez::api {
class Routes;
}
namespace rez::tab_agents {
void router(api::Routes& routes);
}
