#pragma once
// GET/POST /api/migrate/pg-to-files and GET /api/migrate/pg-to-files/jobs/:id:
// the plan, the move as a polled database job, and the job's state.
namespace rez::api {
class Routes;
}

namespace rez::move_to_files {
void router(api::Routes& routes);
}  // namespace rez::move_to_files
