#pragma once
// The component harness's control-plane routes: GET /api/components/harness/:lib
// (the status; the first call builds) and POST …/:lib/build (build now).
// Libraries are `global` (the shared component library) and `project:<id>`.
namespace rez::api {
class Routes;
}

namespace rez::harness_server {

void router(api::Routes& routes);

}  // namespace rez::harness_server
