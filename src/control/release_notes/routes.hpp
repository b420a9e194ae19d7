#pragma once
// GET /api/release-notes: every feature of the system, release by release.
// Least form: the route is served later; its query record is declared, so a
// query that does not decode is refused already.
namespace rez::api {
class Routes;
}

namespace rez::release_notes {

void router(api::Routes& routes);

}  // namespace rez::release_notes
