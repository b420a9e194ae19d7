#pragma once
// The twelve task loop routes.
namespace rez::api {
class Routes;
}

namespace rez::task_loop {
void router(api::Routes& routes);
}  // namespace rez::task_loop
