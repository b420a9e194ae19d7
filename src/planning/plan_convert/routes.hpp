#pragma once
// The routes of projects made from a plan: the plan's links, the plan a
// project follows and its linked copies.
namespace rez::api {
class Routes;
}

namespace rez::plan_convert {

void router(api::Routes& routes);

}  // namespace rez::plan_convert
