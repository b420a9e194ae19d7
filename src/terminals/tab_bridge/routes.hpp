#pragma once
// A project's centre tabs as the service keeps them
// (/api/projects/:id/center-tabs..., /api/projects/:id/resumable and
// /api/center-tabs/resume-plan): their list, reports, runs, splits and
// resumes.
namespace rez::api {
class Routes;
}

namespace rez::tab_bridge {

void router(api::Routes& routes);

}  // namespace rez::tab_bridge
