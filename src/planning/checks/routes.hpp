#pragma once
// The check-run routes: POST /api/projects/:id/check-runs runs one declared
// check (answered once it ends, or after 25 s with the run still going) and
// GET lists every declared check with its latest run and every run.
namespace rez::api {
class Routes;
}

namespace rez::checks {
void router(api::Routes& routes);
}
