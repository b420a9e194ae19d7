#include "repo/repos/routes.hpp"

#include "control/api/adapter.hpp"
#include "repo/repos/queries.hpp"

namespace rez::repos {

void router(api::Routes& routes) {
  // The rows of this module served later, with the work that serves them.
  routes.later(
      {"GET /api/repos", "GET /api/repos/:provider/list", "GET /api/repos/:provider/repo",
       "GET /api/repos/:provider/commits", "GET /api/repos/:provider/tree", "GET /api/repos/:provider/file",
       "POST /api/repos/:provider/create", "POST /api/repos/:provider/clone", "POST /api/repos/:provider/token",
       "PUT /api/repos/:provider/connection", "DELETE /api/repos/:provider/connection"},
      "Repository hosting");
  // The queries of the rows above, decoded before they are served too.
  routes.query<RepoListQuery>("GET", "/api/repos/:provider/list");
  for (const char* path : {"/api/repos/:provider/repo", "/api/repos/:provider/tree", "/api/repos/:provider/commits",
                           "/api/repos/:provider/file"})
    routes.query<RepoFileQuery>("GET", path);
}

}  // namespace rez::repos
