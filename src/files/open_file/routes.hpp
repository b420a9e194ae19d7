#pragma once
// POST /api/open: a file or folder shown to the person.
namespace rez::api {
class Routes;
}

namespace rez::open_file {

void router(api::Routes& routes);

}  // namespace rez::open_file
