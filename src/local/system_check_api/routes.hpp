#pragma once
// The machine health checks and their fixes: GET /api/system/check (the
// report, held 15 s) and POST /api/system/check/fix (a row's fix by its
// action id), open to the window and agents alike.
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

// POST /api/system/check/fix: the `action` of a row's fix.
struct FixBody {
  std::string id;
  static const json::Record<FixBody>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::system_check_api
