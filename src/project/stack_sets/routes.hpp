#pragma once
// The stack routes: the list, a stack's report and install before any
// workspace exists, a workspace's stack report and install.
namespace rez::api {
class Routes;
}

namespace rez::stack_sets {

void router(api::Routes& routes);

}  // namespace rez::stack_sets
