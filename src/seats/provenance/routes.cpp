/*
 * Answers the three provenance requests by handing the project id, and for one the agent's name,
 * to the functions that gather the rows. Each handler passes on the JSON it gets, or turns the
 * failure's sentence into an HTTP error through one shared rule. The handlers keep no state of
 * their own; the root folder comes from the request's context.
 */
#include "seats/provenance/routes.hpp"

#include "seats/provenance/provenance.hpp"
#include "seats/seats/seats.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"

namespace rez::provenance {

namespace {

using Answer = Result<json::Value, api::Failure>;

// The status is read from the wording: "no such project: zz" gives 404, another sentence 400.
// Rewording a failure can therefore change its status.
api::Failure refused_routes(std::string sentence) {
  const bool missing = text::ascii_lower(sentence).find("no such") != std::string::npos;
  return api::error_body(missing ? 404 : 400, std::move(sentence));
}

Answer skill_provenance(api::Context& cx, const api::Param<"id">& id) {
  auto r = skills(cx.state().root, id.value);
  if (!r) return std::unexpected(refused_routes(r.error().message));
  return std::move(*r);
}

Answer mcp_provenance(api::Context& cx, const api::Param<"id">& id) {
  auto r = mcp(cx.state().root, id.value);
  if (!r) return std::unexpected(refused_routes(r.error().message));
  return std::move(*r);
}

Answer agent_provenance(api::Context& cx, const api::Param<"id">& id, const api::Param<"name">& name) {
  // The lookup leaves the name check to its caller, so it comes first.
  if (auto bad = seats::check_agent_name(name.value)) return std::unexpected(api::error_body(400, *bad));
  auto r = agent(cx.state().root, id.value, name.value);
  if (!r) return std::unexpected(refused_routes(r.error().message));
  if (!*r) return std::unexpected(api::error_body(404, "this agent has not materialized in this project"));
  return std::move(**r);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/provenance/skills", &skill_provenance);
  routes.get("/api/projects/:id/provenance/mcp", &mcp_provenance);
  routes.get("/api/projects/:id/provenance/agents/:name", &agent_provenance);
}

}  // namespace rez::provenance
