#pragma once
// The project search routes. Not served yet: each answers 501, and the
// search's query record is declared, so a query that does not decode is
// refused before that.
namespace rez::api {
class Routes;
}

namespace rez::project_search {

void router(api::Routes& routes);

}  // namespace rez::project_search
