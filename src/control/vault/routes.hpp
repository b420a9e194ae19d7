#pragma once
// The vault on the control plane: /api/vault (list, create or replace, look
// up, delete, reveal) and the back end's status, recheck and notice. Every
// handler runs one vault operation on the blocking pool.
namespace rez::api {
class Routes;
}

namespace rez::vault {

void router(api::Routes& routes);

}  // namespace rez::vault
