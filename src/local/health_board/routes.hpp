#pragma once
// The health light's list of services. Least form: the route's query
// record, read before the route answers; the route is served later.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::health_board {

// GET /api/health/services: the list behind the health light.
struct ServicesHealthQuery {
  std::optional<std::string> project;  // the project whose own services are included
  std::optional<std::string> fresh;    // the switch that reads every service now ("1")
  static constexpr bool kQuery = true;
  static const json::Record<ServicesHealthQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::health_board
