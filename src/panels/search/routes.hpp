#pragma once
// The project search routes: GET /api/projects/:id/search over the
// project's keyword index, and POST …/search/reindex, which rebuilds it now
// and starts a manual graph job when the project's knowledge graph holds
// nodes.
namespace rez::api {
class Routes;
}

namespace rez::project_search {

void router(api::Routes& routes);

}  // namespace rez::project_search
