#pragma once
// GET /api/convex/details: the running local deployment's details with its
// admin key and instance secret put in the vault and redacted; null while it
// is stopped, not installed, or another deployment holds its port.
namespace rez::api {
class Routes;
}

namespace rez::convex {

void router(api::Routes& routes);

}  // namespace rez::convex
