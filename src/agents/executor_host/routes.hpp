#pragma once
// The executor host's routes: the node-complete report and the workflow
// routes relayed to the hosted builder.
namespace rez::api {
class Routes;
}

namespace rez::executor_host {
void router(api::Routes& routes);
}  // namespace rez::executor_host
