#pragma once
// The optional local services' routes: the list, a service's status,
// install, start, stop, log, opening and probe. The details of the
// database studio, the memory engine, Convex and Supabase are served later.
#include <cstdint>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::services {

// GET /api/services/:id/logs: a one-shot tail of a service's log.
struct ServiceLogsQuery {
  std::uint64_t lines = 200;  // how many of the last lines to return (at most 2000)
  static constexpr bool kQuery = true;
  static const json::Record<ServiceLogsQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::services
