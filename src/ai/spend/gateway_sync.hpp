#pragma once
// The gateway log sync as the spend routes reach it: filled in by the
// composition, so the ledger does not depend on the AI service client.
#include <functional>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::spend {

struct GatewaySync {
  std::function<bool()> connected;
  std::function<Result<json::Value>()> sync_now;
};
void set_gateway_sync(GatewaySync sync);

}  // namespace rez::spend
