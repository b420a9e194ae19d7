/*
 * Turns a scan's estimated price, its confirmation and an optional cap into a go-ahead or an HTTP
 * refusal. cost_gate sorts the price through cost_decision, and a confirmation lifts only the
 * "ask" answer, not a refusal. It takes that confirmation as a settled bool, so the caller works
 * it out beforehand. Nothing here keeps state between calls.
 */
#include "panels/application_routes/scan_gate.hpp"

#include <algorithm>
#include <cstdio>

#include "app_scan/batches/batches.hpp"
#include "control/errors/errors.hpp"

namespace rez::application_routes {

namespace {

std::string scan_gate_usd(double usd) {
  char out[64];
  std::snprintf(out, sizeof out, "%.2f", usd);
  return out;
}

json::Value scan_gate_error(std::string sentence) { return json::Value(api::error_object(std::move(sentence))); }

}  // namespace

std::string_view cost_decision(double usd) { return batches::cost_decision(usd); }

Status check_max_cost(std::optional<double> max_cost_usd) {
  // The range is negated as a whole so that NaN, which fails both comparisons, is refused too.
  if (max_cost_usd && !(*max_cost_usd > 0.0 && *max_cost_usd <= 10.0))
    return fail("maxCostUsd is more than 0 and at most 10 USD (the scan's line)");
  return {};
}

bool owner_confirmed(bool confirm, std::string_view actor_name, actor::Credential credential) {
  return confirm && actor_name == "ui" && credential == actor::Credential::Person;
}

double spending_line(bool confirmed, std::optional<double> max_cost_usd) {
  const double line = confirmed ? 10.0 : 2.0;
  // The cap can only lower the line: unconfirmed with 5 stays at 2.
  return max_cost_usd ? std::min(line, *max_cost_usd) : line;
}

std::optional<GateRefusal> cost_gate(double usd, const json::Value& estimate, bool confirmed,
                                     const std::optional<std::string>& plan_refusal) {
  const std::string_view d = cost_decision(usd);
  // The plan's refusal is tested first, so its reason is the one told even when the price alone
  // would refuse.
  if (plan_refusal || d == "refuse") {
    const std::string why = plan_refusal ? *plan_refusal
                                         : "this scan is estimated at " + scan_gate_usd(usd) +
                                               " USD, above the 10 USD limit: it is refused";
    return GateRefusal{403, scan_gate_error(why + ". A deterministic scan (structure and imports, no model) is free")};
  }
  if (d == "ask" && !confirmed) {
    json::Value body = scan_gate_error("this scan is estimated at " + scan_gate_usd(usd) +
                                       " USD, above 2 USD: the owner confirms it in the window");
    body.as_object().push_back("needsConfirmation", true);
    body.as_object().push_back("estimate", estimate);
    return GateRefusal{409, std::move(body)};
  }
  return std::nullopt;
}

}  // namespace rez::application_routes
