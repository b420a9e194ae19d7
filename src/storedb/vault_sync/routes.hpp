#pragma once
// The secrets sync on the control plane: /api/vault/sync/target (GET, PUT,
// DELETE), test, run and status; each handler one job on the blocking pool.
namespace rez::api {
class Routes;
}

namespace rez::secrets_sync {

void router(api::Routes& routes);

}  // namespace rez::secrets_sync
