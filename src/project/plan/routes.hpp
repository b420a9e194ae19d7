#pragma once
// The routes of a project's plan: its steps, their blocks and the guide, and
// the outline that lists them.
namespace rez::api {
class Routes;
}

namespace rez::plan {

void router(api::Routes& routes);

}  // namespace rez::plan
