#pragma once
// The change-rule routes under /api/db/triggers.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::change_events {

// GET /api/db/triggers/deliveries: the recent deliveries, newest first.
struct DeliveriesQuery {
  std::optional<std::string> rule_id;  // only this rule's deliveries; none: every rule
  std::optional<std::int64_t> limit;   // the most deliveries to return (signed: the route bounds it)
  static constexpr bool kQuery = true;
  static const json::Record<DeliveriesQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::change_events
