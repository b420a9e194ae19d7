#pragma once
// The machine health checks and their fixes. Least form: the checks' query
// record, read before the route answers; the routes are served later.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::system_check_api {

// GET /api/system/check: the machine health checks.
struct SystemCheckQuery {
  std::optional<std::string> refresh;  // "1" or "true" runs the checks again
  static constexpr bool kQuery = true;
  static const json::Record<SystemCheckQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::system_check_api
