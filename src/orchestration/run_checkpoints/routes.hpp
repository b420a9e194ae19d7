#pragma once
// GET/POST /api/projects/:id/checkpoints, GET …/checkpoints/compare and GET
// …/loop-status.
namespace rez::api {
class Routes;
}

namespace rez::run_checkpoints {
void router(api::Routes& routes);
}  // namespace rez::run_checkpoints
