#pragma once
// The decision for a request that carries an agent-grant token: the grant,
// the network and owner-only refusals, the tool sets, the projects the
// request names, then the route's action kinds against the grant's standing
// order. It answers the refusal itself, or gives the agent's seat.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "governance/agent_grants/grant.hpp"
#include "governance/standing_order/standing_order.hpp"
#include "control/policy/policy.hpp"
#include "control/gate/gate.hpp"

namespace rez::agent_grants {

// The project of the live seat of an agent name: none when no seat of that
// name is live; a live seat without a project gives an empty inner value.
using SeatProject = std::optional<std::optional<std::string>>;
using SeatProjectLookup = std::function<SeatProject(std::string_view agent)>;
// The seat registry installs its lookup; until then no seat is live.
void set_seat_project_lookup(SeatProjectLookup lookup);

// No live seat of that name: yes (the route answers for it); a live seat
// without a project: no; else whether the grant covers its project.
bool covers_agent_seat(const AgentGrant& g, std::string_view agent);

// The route's side of the decision for a grant, as the decision works it
// out (the route's facts remembered once per route): its policy class,
// whether the grant's tool sets reach it, whether it has action rows, and
// the standing order's verdict on its own kinds (conditions unread).
struct RouteVerdict {
  std::optional<policy::PolicyClass> policy_class;
  bool reached = false;
  bool mapped = false;
  standing_order::Evaluation verdict;
};
RouteVerdict route_verdict(const AgentGrant& g, const standing_order::StandingOrder& order, const std::string& method,
                           const std::string& pattern);

// Blocking only for the last-use write; run on the blocking pool.
gate::AgentGrantDecision authorize_request(const gate::AgentGrantRequest& in, const http::Request& request);

// The elements of a project or plan list that are objects with an "id"
// text the grant covers, in order.
json::Array project_list_filter(const json::Array& list, const AgentGrant& g);
// The project and plan lists of a 200 JSON answer trimmed to the seat's
// projects (Agent::trim_to), written back compact; an answer that is not a
// JSON object passes unchanged; one that cannot be read is a 500.
http::Response trim_answer(const gate::Agent& agent, http::Response answer);

// Bodies larger than this are not read for a grant.
inline constexpr std::size_t kMaxGrantBody = 64u << 20;

}  // namespace rez::agent_grants
