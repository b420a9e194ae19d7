#pragma once
// The canvas routes under /api/projects/:id/canvases.
namespace rez::api {
class Routes;
}
namespace rez::canvas {
void router(api::Routes& routes);
}
