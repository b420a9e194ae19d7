#pragma once
// GET /api/whoami: the identity of a caller's sign-in token.
namespace rez::api {
class Routes;
}

namespace rez::auth {

void router(api::Routes& routes);

}  // namespace rez::auth
