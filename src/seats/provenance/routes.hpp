#pragma once
// GET /api/projects/:id/provenance/skills, /mcp and /agents/:name.
namespace rez::api {
class Routes;
}
namespace rez::provenance {
void router(api::Routes& routes);
}
