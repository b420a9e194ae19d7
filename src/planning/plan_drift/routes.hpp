#pragma once
// The plan drift routes of a project made from a plan.
namespace rez::api {
class Routes;
}

namespace rez::plan_drift {

void router(api::Routes& routes);

}  // namespace rez::plan_drift
