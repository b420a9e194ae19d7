#include "repo/repo_setup/routes.hpp"

#include "control/api/adapter.hpp"
#include "repo/repo_setup/queries.hpp"
#include "files/files_top/queries.hpp"

namespace rez::repo_setup {

void router(api::Routes& routes) {
  // The rows of this module served later, with the work that serves them.
  routes.later(
      {"POST /api/projects/:id/repo/trash", "GET /api/projects/:id/repo/blob", "PUT /api/projects/:id/repo/blob",
       "POST /api/projects/:id/repo/copy", "POST /api/projects/:id/repo/create", "GET /api/projects/:id/repo/file",
       "PUT /api/projects/:id/repo/file", "DELETE /api/projects/:id/repo/file", "POST /api/projects/:id/repo/rename",
       "GET /api/projects/:id/repo/stat", "GET /api/projects/:id/repo/tree"},
      "File-system API and file search");
  routes.later({"POST /api/projects/:id/repo/init", "POST /api/projects/:id/repo/init-here"},
               "Cloud plumbing: D1 browser, publish, bundles");
  // Where the project's code lives: a folder here, or a clone.
  code_location_router(routes);
  // The queries of the rows above, decoded before they are served too.
  routes.query<PathQuery>("GET", "/api/projects/:id/repo/file");
  routes.query<PathQuery>("DELETE", "/api/projects/:id/repo/file");
  routes.query<PathQuery>("GET", "/api/projects/:id/repo/stat");
  routes.query<TreeQuery>("GET", "/api/projects/:id/repo/tree");
  routes.query<files_top::BlobQuery>("GET", "/api/projects/:id/repo/blob");
}

}  // namespace rez::repo_setup
