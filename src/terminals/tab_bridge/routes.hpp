#pragma once
// A project's centre tabs as the service keeps them
// (/api/projects/:id/center-tabs..., /api/projects/:id/resumable and
// /api/center-tabs/resume-plan): their list, reports, runs, splits and
// resumes. Least form: the routes are served later; their query records are
// declared, so a query that does not decode is refused already.
namespace rez::api {
class Routes;
}

namespace rez::tab_bridge {

void router(api::Routes& routes);

}  // namespace rez::tab_bridge
