#pragma once
// The PRD routes of a project. None is served yet: each answers 501, and the
// export's query record is declared, so a query that does not decode (one
// without `format`) is refused before that.
namespace rez::api {
class Routes;
}

namespace rez::prd {

void router(api::Routes& routes);

}  // namespace rez::prd
