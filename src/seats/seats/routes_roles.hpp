#pragma once
// The agent-role routes of the seats module: GET and POST /api/agent-roles,
// GET and DELETE /api/agent-roles/:role_id, over the role store.
namespace rez::api {
class Routes;
}
namespace rez::seats {
void role_routes(api::Routes& routes);
}
