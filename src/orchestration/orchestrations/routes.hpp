#pragma once
// The /api/orchestrations routes: each one operation of the agent daemon's
// registry, except the node defaults (answered here) and the answer route
// (the registry, then the answer typed into the worker's seat).
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::orchestrations {

// The queries of the routes. The switches (`mine`, `archived`, `force`,
// `events`) are text: each route decides which values mean yes.

// GET /api/orchestrations: the list, newest first.
struct OrchestrationListQuery {
  std::optional<std::string> project;   // only this project's orchestrations
  std::optional<std::string> status;    // only those in this status
  std::optional<std::string> member;    // only those that have this member
  std::optional<std::string> mine;      // the caller's own memberships ("1")
  std::optional<std::string> archived;  // the archived ones ("1")
  std::optional<std::uint32_t> limit;   // the most to return
  static constexpr bool kQuery = true;
  static const json::Record<OrchestrationListQuery>& json_record();
};

// GET /api/orchestrations/:id: one orchestration with its workflow.
struct OrchestrationQuery {
  std::optional<std::string> events;  // "1" asks for its events as well
  static constexpr bool kQuery = true;
  static const json::Record<OrchestrationQuery>& json_record();
};

// GET /api/orchestrations/:id/events: the event log, oldest first.
struct OrchestrationEventsQuery {
  std::optional<std::string> node;     // only the events of this node
  std::optional<std::uint64_t> after;  // only the events after this point of the log
  std::optional<std::uint32_t> limit;  // the most events to return
  static constexpr bool kQuery = true;
  static const json::Record<OrchestrationEventsQuery>& json_record();
};

// GET /api/orchestrations/whoami: what the caller claims (from its
// REZ_ORCH_ID, REZ_ORCH_NODE and REZ_DISPATCH_ID), checked against the
// members, never taken on trust.
struct WhoamiQuery {
  std::optional<std::string> orch;
  std::optional<std::string> node;
  std::optional<std::string> dispatch;
  static constexpr bool kQuery = true;
  static const json::Record<WhoamiQuery>& json_record();
};

// GET /api/orchestrations/node-defaults: what a node with these fields
// starts with when it names no model or effort.
struct NodeDefaultsQuery {
  std::optional<std::string> profile;  // the node's terminal profile
  std::optional<std::string> tier;     // its model tier
  std::optional<std::string> loadout;  // its named loadout
  std::optional<std::string> role;     // its role
  static constexpr bool kQuery = true;
  static const json::Record<NodeDefaultsQuery>& json_record();
};

// DELETE /api/orchestrations/:id/nodes/:node and DELETE
// /api/orchestrations/:id/edges/:edge.
struct OrchestrationRemoveQuery {
  std::optional<std::string> force;      // allows removing a running node ("1")
  std::optional<std::string> reason;     // why a running node goes; the route needs it with force
  std::optional<std::uint64_t> version;  // the orchestration version the caller last saw
  static constexpr bool kQuery = true;
  static const json::Record<OrchestrationRemoveQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::orchestrations
