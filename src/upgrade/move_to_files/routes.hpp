#pragma once
// GET/POST /api/migrate/pg-to-files and GET /api/migrate/pg-to-files/jobs/:id:
// the plan, the move as a polled database job, and the job's state.
#include "control/errors/errors.hpp"

namespace rez::api {
class Routes;
}

namespace rez::move_to_files {
void router(api::Routes& routes);
// A failed handler's answer: {"error": message} under the error's status,
// the message always a text.
http::Response error_reply(api::ApiError e);
}  // namespace rez::move_to_files
