#pragma once
// The technology knowledge base's routes: GET and POST /api/tech-kb and
// DELETE /api/tech-kb/:techId over the built-in catalogue and the user's
// own file. The wizard and the scans of a project are served later.
namespace rez::api {
class Routes;
}

namespace rez::tech_kb {

void router(api::Routes& routes);

}  // namespace rez::tech_kb
