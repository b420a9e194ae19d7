#pragma once
// The eight /api/browser/ routes: served by the control plane inside the
// window, and by the window's own listener when it attaches to a kivd (which
// hands these requests over to it).
#include <optional>

#include "net/http/http.hpp"

namespace rez::api {
class Routes;
}

namespace rez::browser_api {

void router(api::Routes& routes);

// The answer of the window's listener to one of these requests (the method
// checked by the caller), nullopt for any other. Blocking.
std::optional<http::Response> serve_in_window(const http::Request& req);

}  // namespace rez::browser_api
