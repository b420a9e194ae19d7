#pragma once
// What a space changes for a project: GET /api/spaces/resolve (the layer
// and the answer are project/spaces'; this reads what the machine has).
namespace rez::api {
class Routes;
}

namespace rez::spaces_resolve {

void router(api::Routes& routes);

}  // namespace rez::spaces_resolve
