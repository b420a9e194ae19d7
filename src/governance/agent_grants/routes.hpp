#pragma once
// /api/agent-grants: the owner lists, mints and revokes grants; a grant
// reads itself through /self.
namespace rez::api {
class Routes;
}

namespace rez::agent_grants {
void router(api::Routes& routes);
}
