#pragma once
// GET and POST /api/secrets: the machine's credentials listed and stored,
// never echoed.
namespace rez::api {
class Routes;
}

namespace rez::secrets {

void router(api::Routes& routes);

}  // namespace rez::secrets
