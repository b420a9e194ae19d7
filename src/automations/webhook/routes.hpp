#pragma once
// The webhook's routes: the hook a sender calls, and the owner's secret and
// description of it.
#include <optional>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::webhook {

// POST /api/automations/:id/webhook/secret: make the secret, or make it
// again with rotate (an absent or unreadable body: no rotation).
struct SecretBody {
  std::optional<bool> rotate;
  static const json::Record<SecretBody>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::webhook
