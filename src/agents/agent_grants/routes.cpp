#include "agents/agent_grants/routes.hpp"

#include "agents/agent_grants/policy.hpp"
#include "agents/agent_grants/store.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/router/router.hpp"

namespace rez::agent_grants {

struct MintBody {
  std::string agent;
  std::vector<std::string> toolsets;
  std::vector<std::string> projects;
  std::optional<std::int64_t> ttl_secs;
  std::optional<standing_order::OrderSpec> standing_order;
  static const json::Record<MintBody>& json_record();
};

const json::Record<MintBody>& MintBody::json_record() {
  using B = MintBody;
  static const auto r = json::record<B>(
      "MintBody", json::field("agent", &B::agent), json::field("toolsets", &B::toolsets),
      json::field("projects", &B::projects).defaulted(), json::field("ttlSecs", &B::ttl_secs),
      json::field<json::OptionalCodec<standing_order::OrderSpec, standing_order::SpecCodec>>("standingOrder",
                                                                                            &B::standing_order));
  return r;
}

using Answer = Result<json::Value, api::Failure>;

// The grant routes refuse with {"error": sentence}.
api::Failure error(std::uint16_t status, std::string sentence) {
  return api::Failure(api::Refusal{status, json::Object{{"error", std::move(sentence)}}});
}

constexpr std::string_view kNoOrder =
    "no standing order: this grant reads, and nothing that changes anything happens without a yes (standingOrder: "
    "default, open or the lists {alone, ask, never})";

}  // namespace rez::agent_grants

namespace rez::api {

json::Value list_route(Context&) {
  json::Array grants;
  for (const auto& g : agent_grants::list_all()) grants.push_back(agent_grants::grant_view(g));
  return json::Value(json::Object{{"grants", json::Value(std::move(grants))}});
}

agent_grants::Answer mint_route(Context&, agent_grants::MintBody body) {
  auto order = standing_order::resolve(body.standing_order);
  if (!order) return std::unexpected(agent_grants::error(400, order.error().message));
  auto m = agent_grants::mint_plain(body.agent, body.toolsets, body.projects, body.ttl_secs, *order);
  if (!m) return std::unexpected(agent_grants::error(400, m.error().message));
  // The warnings about routes a project list does not hold come with the
  // full route tables.
  json::Array warnings;
  if (order->empty()) warnings.push_back(agent_grants::kNoOrder);
  json::Object o;
  o.push_back("grant", agent_grants::grant_view(m->grant));
  o.push_back("token", m->token);
  o.push_back("warnings", json::Value(std::move(warnings)));
  return json::Value(std::move(o));
}

agent_grants::Answer self_route(Context& cx) {
  const auto& seat = cx.call().seat;
  const auto* agent = seat ? std::get_if<gate::Agent>(&*seat) : nullptr;
  if (!agent) return std::unexpected(agent_grants::error(404, "this request does not carry an agent grant"));
  auto g = agent_grants::find_grant(agent->grant_id);
  if (!g) return std::unexpected(agent_grants::error(404, "no such agent grant"));
  return agent_grants::grant_view(*g);
}

agent_grants::Answer revoke_route(Context& cx, const Param<"id">& path_id) {
  const std::string id = path_id.value;
  if (auto done = agent_grants::revoke(id); !done) return std::unexpected(agent_grants::error(404, done.error().message));
  return json::Value(json::Object{{"ok", true}});
}

}  // namespace rez::api

namespace rez::agent_grants {

void router(api::Routes& routes) {
  routes.get("/api/agent-grants", &api::list_route);
  routes.post("/api/agent-grants", &api::mint_route);
  routes.get("/api/agent-grants/self", &api::self_route);
  routes.del("/api/agent-grants/:id", &api::revoke_route);
  // The rows of this module served later, each with the work that serves it.
  routes.later({"PUT /api/agent-grants/:id/standing-order", "POST /api/agent-grants/:id/approvals",
                "POST /api/agent-grants/:id/renew"},
               "Agent grants and change events");
}

}  // namespace rez::agent_grants

REZ_JSON_RECORD(rez::agent_grants::MintBody);
