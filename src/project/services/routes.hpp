#pragma once
// The optional local services' routes: the list, a service's install,
// start, stop, status, probe, log and opening, and the details of the
// database studio, the memory engine, Convex and Supabase. Least form: the
// log's query record, read before the route answers; the routes are served
// later.
#include <cstdint>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::services {

// GET /api/services/:id/logs: a one-shot tail of a service's container log.
struct ServiceLogsQuery {
  std::uint64_t lines = 200;  // how many of the last lines to return
  static constexpr bool kQuery = true;
  static const json::Record<ServiceLogsQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::services
