#pragma once
// The window's session routes: GET and POST /api/session, GET and PUT
// /api/session/tabs, the sessions views GET /api/sessions and GET
// /api/projects/:id/sessions, and DELETE /api/agents/panes/:pane_id.
namespace rez::api {
class Routes;
}

namespace rez::session {

void router(api::Routes& routes);

}  // namespace rez::session
