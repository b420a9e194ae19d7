#pragma once
// GET /api/health/services: the health light's list of services, built on
// the blocking pool and answered within 20 s (504 after).
#include <chrono>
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
// How long the route waits for the board (20 s; tests shorten it).
void set_route_limit(std::chrono::milliseconds limit);

}  // namespace rez::health_board
