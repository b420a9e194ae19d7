#pragma once
// The preview routes of a project. Not served yet: each answers 501, and
// the preview's query record is declared on the state and stop routes, so a
// query that does not decode is refused before anything is stopped.
namespace rez::api {
class Routes;
}

namespace rez::previews {

void router(api::Routes& routes);

}  // namespace rez::previews
