#pragma once
// The work-record routes: an agent's own record, the listing over every
// scope, one record whole, and the window's seat end.
namespace rez::api {
class Routes;
}

namespace rez::work_history_api {

void router(api::Routes& routes);

}  // namespace rez::work_history_api
