#pragma once
// The agent daemon's three routes under /api/zuzaro/service, and the
// process-wide list of services the person stopped.
#include <string_view>

namespace rez::api {
class Routes;
}

namespace rez::zuzaro_service {
void router(api::Routes& routes);

// The service supervisor's list of services the person stopped: a start
// takes a name off it, a stop puts it on.
void hold_stopped(std::string_view name);
void release_stopped(std::string_view name);
bool held_stopped(std::string_view name);
}  // namespace rez::zuzaro_service
