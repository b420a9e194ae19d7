#pragma once
// A project's artifacts (/api/projects/:id/artifacts..., /publish, /artifact,
// /api/artifacts...): HTML and PDF documents, their locks, answers and
// publishing. Least form: the routes are served later; their query records
// are declared, so a query that does not decode is refused already.
namespace rez::api {
class Routes;
}

namespace rez::artifacts {

void router(api::Routes& routes);

}  // namespace rez::artifacts
