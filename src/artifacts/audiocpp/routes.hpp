#pragma once
// The audio engine's routes: GET /api/audiocpp/health and
// GET /api/audiocpp/voices.
#include "net/http/http.hpp"

namespace rez::api {
class Routes;
}

namespace rez::audiocpp {

http::Response health_route();
http::Response voices_route();

// Binds the two routes.
void router(api::Routes& routes);

}  // namespace rez::audiocpp
