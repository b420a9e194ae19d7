#pragma once
// The routes over the run registry of command blocks.
namespace rez::api {
class Routes;
}

namespace rez::runs {

void router(api::Routes& routes);

}  // namespace rez::runs
