#pragma once
// A project's Files tab over HTTP (/api/projects/:id/files...): the tree,
// uploads into the file storage, the stored bytes by range, folders,
// renames, moves and removals.
namespace rez::api {
class Routes;
}

namespace rez::files_tab {

void router(api::Routes& routes);

}  // namespace rez::files_tab
