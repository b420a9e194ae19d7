#pragma once
// The Files view's folders and files under the Files root (/api/fs/...):
// the top folder and the root, places, reads, writes and moves. Least form:
// the routes are served later; their query records are declared, so a
// query that does not decode is refused already.
namespace rez::api {
class Routes;
}

namespace rez::files_top {

void router(api::Routes& routes);

}  // namespace rez::files_top
