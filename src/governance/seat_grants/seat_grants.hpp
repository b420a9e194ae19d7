#pragma once
// The grants of seats and panes: a child started by an agent holding a grant
// gets a grant of its own, narrowed from its caller's and never reaching
// further, in REZ_API_TOKEN and REZ_ACTOR; it is revoked when the child does
// not start, stops or exits. Everything that reads or writes the grants file
// blocks: run it on the blocking pool.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "governance/agent_grants/grant.hpp"
#include "governance/agent_grants/sweep.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::seat_grants {

// A seat's tool sets when none are asked for.
inline constexpr std::array<std::string_view, 3> kDefaultToolsets = {"core", "history-edit", "knowledge"};

struct SeatGrant {
  agent_grants::AgentGrant grant;
  std::string token;                 // only ever put into the child's environment
  std::vector<std::string> dropped;  // asked for, not held by the caller; in request order
};

// The narrowed grant of a seat (or, with pane set, of a pane seat) named
// name, from the caller's grant (read again by its id). Refusals are the
// sentences a start answers 403 with.
Result<SeatGrant> mint(const agent_grants::AgentGrant& caller, const std::optional<std::vector<std::string>>& toolsets,
                       std::string_view name, const std::optional<std::string>& project, bool pane);
// A pane's grant: the name "pane-" and 8 random hex digits, the pane mark on.
Result<SeatGrant> mint_for_pane(const agent_grants::AgentGrant& caller,
                                const std::optional<std::vector<std::string>>& toolsets,
                                const std::optional<std::string>& project);
// The project given (trimmed), when the caller reaches it; else the caller's
// own list.
Result<std::vector<std::string>> narrow_projects(const agent_grants::AgentGrant& caller,
                                                 const std::optional<std::string>& project);

// id, agent, actor, toolsets, projects, expiresAt, parent, dropped; never the token.
json::Value grant_json(const SeatGrant& g);
// REZ_API_TOKEN = the token, REZ_ACTOR = "agent:<agent>".
void grant_env(std::map<std::string, std::string>& env, const SeatGrant& g);

// The grant of a child that did not start; failures are logged.
void revoke_unstarted(const SeatGrant& g);
// Every grant of the seat; "seat '<seat>' stopped: <n> grant(s) revoked"
// when any was. A failure is logged and given back.
Status revoke_seat_blocking(std::string_view seat);
inline Status revoke_seat_grants(std::string_view seat) { return revoke_seat_blocking(seat); }
// What a seat that stopped was given, in order: its gateway tokens, its
// grants, its vault token. The vault token's failure, else the grants'.
Status revoke_stopped_seat(std::string_view seat);
// The same for a seat that ended, unless a live grant of the seat is one
// that live seats or panes of `live` were made from (a coordinator's whose
// workers run on): that grant stays for them and only the seat's agent
// token goes.
Status release_stopped_seat(std::string_view seat, const agent_grants::SeatSnapshot& live);
// The same, as the seat's end reports it: the failure's sentence, or none.
std::optional<std::string> revoke_seat_access(std::string_view seat);
// Every grant recorded against a pane whose terminal ended; logged.
void revoke_closed_pane(std::string_view pane);

}  // namespace rez::seat_grants
