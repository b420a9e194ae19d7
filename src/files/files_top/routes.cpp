#include "files/files_top/routes.hpp"

#include "control/api/adapter.hpp"
#include "files/files_top/queries.hpp"

namespace rez::files_top {

void router(api::Routes& routes) {
  // The rows of this module served later, with the work that serves them.
  routes.later({"GET /api/fs/top", "PUT /api/fs/top", "GET /api/fs/root", "PUT /api/fs/root", "GET /api/fs/places",
                "GET /api/fs/file", "PUT /api/fs/file", "GET /api/fs/stat", "GET /api/fs/blob", "GET /api/fs/tree",
                "POST /api/fs/create", "POST /api/fs/rename", "POST /api/fs/copy", "POST /api/fs/trash",
                "GET /api/projects/:id/fs/where"},
               "File-system API and file search");
  // The queries of the file reads above, decoded before they are served too.
  for (const char* path : {"/api/fs/file", "/api/fs/stat", "/api/fs/blob"}) routes.query<BlobQuery>("GET", path);
}

}  // namespace rez::files_top
