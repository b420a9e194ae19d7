#pragma once
// The automations' own routes under /api/automations: the list and a new
// one, validation, capabilities, the runs ledger, one automation (read,
// replace, remove), switching it on or off, running and cancelling it.
// Least form: the list's query record, read before the route answers; the
// routes are served later.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::automations_routes {

// GET /api/automations: every automation the caller reaches.
struct AutomationsQuery {
  std::optional<std::string> project;  // this project's automations; "machine": the machine-wide ones
  std::optional<std::string> kind;     // automations of this kind
  std::optional<std::string> trigger;  // automations with this trigger
  std::optional<std::string> state;    // enabled, paused, failing or broken
  static constexpr bool kQuery = true;
  static const json::Record<AutomationsQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::automations_routes
