#pragma once
// GET, PUT /api/editor and POST /api/editor/open.
namespace rez::api {
class Routes;
}

namespace rez::editor_open {

void router(api::Routes& routes);

}  // namespace rez::editor_open
