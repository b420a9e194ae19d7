#pragma once
// The git panel's read of one commit: GET /api/fs/git/commit/:hash.
namespace rez::api {
class Routes;
}

namespace rez::fs_git {
void router(api::Routes& routes);
}
