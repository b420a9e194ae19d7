#pragma once
// The hand-off routes: GET and POST /api/projects/:id/handoffs, PATCH
// /api/projects/:id/handoffs/:hid. Failures answer {"error": sentence}.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}
namespace rez::http {
class Headers;
}

namespace rez::handoffs {

// GET /api/projects/:id/handoffs: a project's hand-offs, narrowed.
struct HandoffListQuery {
  std::optional<std::string> to;      // only the hand-offs to this target view
  std::optional<std::string> status;  // only those in this state: pending, delivered or read
  static constexpr bool kQuery = true;
  static const json::Record<HandoffListQuery>& json_record();
};

// An identity header's value when every byte is visible ASCII or a tab;
// else none (the header counts as absent).
std::optional<std::string> identity_header(const http::Headers& headers, std::string_view name);

void router(api::Routes& routes);

}  // namespace rez::handoffs
