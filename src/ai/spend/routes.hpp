#pragma once
// The spend meter's routes under /api/spend.
namespace rez::api {
class Routes;
}

namespace rez::spend {

void router(api::Routes& routes);

}  // namespace rez::spend
