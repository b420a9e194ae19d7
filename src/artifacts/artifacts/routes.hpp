#pragma once
// A project's artifacts (/api/projects/:id/artifacts..., /api/artifacts...):
// the pages, their sidecars, locks and saved answers, the starter templates
// and the publish and PDF settings. Publishing, the PDF export and the
// project-document routes are served later.
#include "control/router/router.hpp"

namespace rez::api {
class Routes;
}

namespace rez::artifacts {

void router(api::Routes& routes);

// The layer around the artifact routes: a change that answered 2xx (POST,
// PUT, DELETE, PATCH) announces the project's "artifacts" collection on the
// change bus; reads and refusals announce nothing.
http::Response notify_change(router::Call& call, const router::Handler& next);

}  // namespace rez::artifacts
