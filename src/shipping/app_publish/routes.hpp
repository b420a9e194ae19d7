#pragma once
// The publish routes of a project's built app: POST /api/projects/:id/publish
// starts a publish job, GET follows it.
namespace rez::api {
class Routes;
}

namespace rez::app_publish {

void router(api::Routes& routes);

}  // namespace rez::app_publish
