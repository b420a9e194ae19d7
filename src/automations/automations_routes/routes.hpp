#pragma once
// The automations' own routes under /api/automations: the list and a new
// one, validation, capabilities, the runs ledger, one automation (read,
// replace, remove), switching it on or off, running and cancelling it.
// The runs ledger's routes, running and cancelling are served later.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
struct Refusal;
}

// The automation routes' error body under the status, a flat object:
// {"error": message, "code": code}; the owned and the borrowed words give
// the same.
namespace rez::json_error {
api::Refusal automations_response(std::uint16_t status, std::string code, std::string message);
api::Refusal automations_response_text(std::uint16_t status, std::string_view code, std::string_view message);
}  // namespace rez::json_error

namespace rez::automations_routes {

// GET /api/automations: every automation the caller reaches.
struct AutomationsQuery {
  std::optional<std::string> project;  // this project's automations; "machine": the machine-wide ones
  std::optional<std::string> kind;     // automations of this kind
  std::optional<std::string> trigger;  // automations with this trigger
  std::optional<std::string> state;    // enabled, paused, failing or broken
  static constexpr bool kQuery = true;
  static const json::Record<AutomationsQuery>& json_record();
};

// GET /api/automations/runs and …/:id/runs: newest first, a page at a time.
struct RunsQuery {
  std::optional<std::string> automation;
  std::optional<std::string> project;
  std::optional<std::string> status;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;  // at most 100 a page; 50 when absent
  static constexpr bool kQuery = true;
  static const json::Record<RunsQuery>& json_record();
};

void router(api::Routes& routes);

// The projects an agent grant is held to ("*": every project), which the
// grants above this floor know: filled by app/control_plane. Unset, or for
// a grant it does not know, an agent reaches no project.
using GrantProjects = std::function<std::vector<std::string>(std::string_view grant_id)>;
void set_grant_projects(GrantProjects projects);
// What started the agent of a grant ("automation:<id>" for one an
// automation's run was given), none for one a person made: filled by
// app/control_plane beside the projects.
using GrantOrigin = std::function<std::optional<std::string>(std::string_view grant_id)>;
void set_grant_origin(GrantOrigin origin);

}  // namespace rez::automations_routes

namespace rez::json {
class Value;
}

#include "control/router/router.hpp"

namespace rez::automations_routes {

// Who calls, sorted once per request: the owner (the machine token), a
// proposer (an agent grant, or the terminal credential, which has the
// owner's reach but not the owner's say), or a remote seat.
struct Caller {
  enum class Kind { Owner, Proposer, Remote } kind = Kind::Owner;
  std::string name;                   // the proposer's name: the agent's, or "terminal"
  std::string grant_id;               // an agent's grant
  std::vector<std::string> projects;  // the projects a proposer reaches ("*": all)
  std::optional<std::string> origin;  // what started the agent, when an automation did
};
Caller caller_of(const std::optional<gate::Seat>& seat);

// The layer of every automation route: a remote seat is refused 403
// remote_seat before the handler; every other caller goes on.
http::Response route_guard(router::Call& call, const router::Handler& next);

// Every trigger and action kind a document may name, each available or not
// with its reason, from the registries of this process; the engine's state
// and the signed-in flag as given.
json::Value capabilities(bool signed_in);
}  // namespace rez::automations_routes
