/*
 * Serves the pick over HTTP: the handler passes the parsed body to `pick`, answers a refusal with
 * status 400 and otherwise returns the proposal.
 */
#include "planning/plan_pick/routes.hpp"

#include "control/api/adapter.hpp"
#include "planning/plan_pick/pick.hpp"
#include "control/errors/errors.hpp"

namespace rez::plan_pick {
namespace {

Result<Proposal, api::Failure> orch_pick(api::Context&, const Request& body) {
  auto p = pick(body);
  if (!p) return std::unexpected(api::error_body(400, std::move(p.error().message)));
  return std::move(*p);
}

}  // namespace

void router(api::Routes& routes) { routes.post("/api/orch-pick", &orch_pick); }

}  // namespace rez::plan_pick
