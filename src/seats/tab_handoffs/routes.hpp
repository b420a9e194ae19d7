#pragma once
// The hand-off routes: GET and POST /api/projects/:id/handoffs, PATCH
// /api/projects/:id/handoffs/:hid. Failures answer {"error": sentence}.
#include <optional>
#include <string>
#include <string_view>

namespace rez::api {
class Routes;
}
namespace rez::http {
class Headers;
}

namespace rez::handoffs {

// An identity header's value when every byte is visible ASCII or a tab;
// else none (the header counts as absent).
std::optional<std::string> identity_header(const http::Headers& headers, std::string_view name);

void router(api::Routes& routes);

}  // namespace rez::handoffs
