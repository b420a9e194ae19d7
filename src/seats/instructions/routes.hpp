#pragma once
// GET and POST /api/instructions: the agents' shared instructions.
namespace rez::api {
class Routes;
}

namespace rez::instructions {

void router(api::Routes& routes);

}  // namespace rez::instructions
