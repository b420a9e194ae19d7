#pragma once
// A project's asset library (/api/projects/:id/files...): its files and
// folders, uploads, moves, renames, downloads and uses. Least form: the
// routes are served later; their query records are declared, so a query
// that does not decode is refused already.
namespace rez::api {
class Routes;
}

namespace rez::project_files {

void router(api::Routes& routes);

}  // namespace rez::project_files
