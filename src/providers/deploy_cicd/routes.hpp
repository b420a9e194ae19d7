#pragma once
// The project's CI/CD routes: set-up, status, branch change and a run
// dispatched by hand.
namespace rez::api {
class Routes;
}

namespace rez::deploy_cicd {

void router(api::Routes& routes);

}  // namespace rez::deploy_cicd
