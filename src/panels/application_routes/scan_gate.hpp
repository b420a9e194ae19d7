#pragma once
// The rules a scan start passes before the scanner takes it: the scan's
// spending line, the cost decision, and whose confirmation counts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/actor/actor.hpp"

namespace rez::application_routes {

// More than 10 USD "refuse", more than 2 "ask", else "run".
std::string_view cost_decision(double usd);
// maxCostUsd, when given, is more than 0 and at most 10.
Status check_max_cost(std::optional<double> max_cost_usd);
// Only the window under the machine token confirms: the actor name "ui"
// alone is a header any caller can send, so the terminal credential and
// agent grants never confirm.
bool owner_confirmed(bool confirm, std::string_view actor_name, actor::Credential credential);
// 2 USD, 10 when the owner confirmed, lowered to maxCostUsd when smaller.
double spending_line(bool confirmed, std::optional<double> max_cost_usd);

struct GateRefusal {
  std::uint16_t status = 400;
  json::Value body;
};
// The answer that stops a start with this estimate, or none when it may
// go on: 403 above 10 USD (or a refusing gate of the plan), 409 with
// needsConfirmation above 2 USD unless the owner confirmed.
std::optional<GateRefusal> cost_gate(double usd, const json::Value& estimate, bool confirmed,
                                     const std::optional<std::string>& plan_refusal = std::nullopt);

}  // namespace rez::application_routes
