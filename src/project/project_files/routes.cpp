#include "project/project_files/routes.hpp"

#include "control/api/adapter.hpp"
#include "project/project_files/queries.hpp"

namespace rez::project_files {

void router(api::Routes& routes) {
  // The rows of this module served later, with the work that serves them.
  routes.later({"GET /api/projects/:id/files", "POST /api/projects/:id/files",
                "DELETE /api/projects/:id/files/:file_id", "GET /api/projects/:id/files/:file_id/usage",
                "DELETE /api/projects/:id/files/folders/:folder_id", "POST /api/projects/:id/files/:file_id/move",
                "POST /api/projects/:id/files/:file_id/download", "POST /api/projects/:id/files/:file_id/rename",
                "POST /api/projects/:id/files/folders", "GET /api/projects/:id/files/:file_id/content"},
               "Storage and bundles");
  // The query of an upload, decoded before it is served too: a request
  // without a name is refused and nothing is stored.
  routes.query<UploadQuery>("POST", "/api/projects/:id/files");
}

}  // namespace rez::project_files
