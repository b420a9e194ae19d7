#pragma once
// The provider keys' routes under /api/acp/keys.
namespace rez::api {
class Routes;
}

namespace rez::acp_gateway {

void router(api::Routes& routes);

}  // namespace rez::acp_gateway
