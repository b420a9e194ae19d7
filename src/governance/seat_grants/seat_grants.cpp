/*
 * Mints a narrowed grant for a child that an agent starts, hands it to the child's environment and
 * takes it back when the child ends. A mint reads the caller's grant again from the store, cuts
 * tool sets, projects and lifetime to what that copy allows, and records the seat and parent in
 * the new grant. The revoking functions find grants by id, seat or pane. Those for stopped seats
 * also withdraw the seat's other tokens, and go on to the next kind when one fails.
 */
#include "governance/seat_grants/seat_grants.hpp"

#include <algorithm>

#include "governance/agent_grants/store.hpp"
#include "governance/agent_tokens/agent_tokens.hpp"
#include "ai/ai_gateway/ai_gateway.hpp"
#include "base/clock/clock.hpp"
#include "governance/grants/grants.hpp"
#include "control/machine_token/machine_token.hpp"
#include "service/logs/logs.hpp"

namespace rez::seat_grants {
namespace {

constexpr std::string_view kSource = "agent-grants";

std::string commas(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& e : list) out += (out.empty() ? "" : ",") + e;
  return out;
}

// The casts matter: std::isspace is undefined for negative values, which a plain char can hold for
// bytes above 127.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

json::Value texts(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& e : list) a.push_back(e);
  return json::Value(std::move(a));
}

}  // namespace

// An absent or blank project gives the caller's whole list; a named one gives a list of just that
// project, or a refusal when the caller does not reach it.
Result<std::vector<std::string>> narrow_projects(const agent_grants::AgentGrant& caller,
                                                 const std::optional<std::string>& project) {
  const std::string id(project ? trim_blanks(*project) : std::string_view());
  if (id.empty()) return caller.projects;
  if (!agent_grants::covers_project(caller, id))
    return fail("the grant of agent '" + caller.agent + "' does not reach project '" + id + "'");
  return std::vector<std::string>{id};
}

// Every refusal made here comes before the store's mint call, so a refused start leaves no grant
// behind to revoke. Keep new checks above that call.
Result<SeatGrant> mint(const agent_grants::AgentGrant& caller, const std::optional<std::vector<std::string>>& toolsets,
                       std::string_view name, const std::optional<std::string>& project, bool pane) {
  if (auto ok = agent_grants::check_agent_name(name); !ok) return std::unexpected(ok.error());
  if (agent_grants::name_taken(name))
    return fail("'" + std::string(name) +
                "' is the address of an agent, or of the person's own session: a seat started for an agent has a "
                "name of its own");
  // One clock reading serves both the liveness check and the remaining time, so the two cannot
  // disagree.
  const std::int64_t now = clock::now_unix_secs();
  // The caller's copy may be out of date. Its id is looked up again, and every limit below comes
  // from the fresh copy, so a grant revoked in the meantime cannot be passed on.
  auto fresh = agent_grants::find_grant(caller.id);
  if (!fresh || !agent_grants::live_at(*fresh, now)) return fail("grant " + caller.id + " is revoked or expired");
  const agent_grants::AgentGrant& from = *fresh;

  SeatGrant out;
  // "core" is kept even when it is neither asked for nor held. Held core and knowledge, asked
  // core, git, knowledge, git: kept is core, knowledge and dropped is git, once.
  std::vector<std::string> kept = {"core"};
  // Only an absent list brings the defaults; an empty one asks for nothing and ends with "core"
  // alone.
  std::vector<std::string> asked =
      toolsets ? *toolsets : std::vector<std::string>(kDefaultToolsets.begin(), kDefaultToolsets.end());
  for (const auto& t : asked) {
    const bool held = t == "core" || std::find(from.toolsets.begin(), from.toolsets.end(), t) != from.toolsets.end();
    auto& into = held ? kept : out.dropped;
    if (std::find(into.begin(), into.end(), t) == into.end()) into.push_back(t);
  }
  auto projects = narrow_projects(from, project);
  if (!projects) return std::unexpected(projects.error());

  std::int64_t ttl = agent_grants::seat_grant_ttl_secs();
  if (from.expires_at) {
    // The extra second makes the child end before its parent. A parent with 90 seconds left gives
    // at most 89; one with 60 left gives 59 and is refused. A parent without an end leaves the
    // configured lifetime as it is.
    const std::int64_t remaining = *from.expires_at - now - 1;
    if (remaining < 60) return fail("grant " + from.id + " expires in under a minute");
    ttl = std::min(ttl, remaining);
  }
  // The seat and parent are kept as extra members of the grant; grant_json reads the parent back
  // from there.
  json::Object extra;
  extra.push_back("seat", std::string(name));
  extra.push_back("parent", from.id);
  // A grant made for an automation's work stays marked as such.
  if (const json::Value* origin = from.extra.find("origin"); origin && origin->is_string())
    extra.push_back("origin", origin->as_string());
  if (pane) extra.push_back("paneSeat", true);
  // The agent and standing order are carried over from the parent unchanged: the child has a seat
  // name of its own but acts as the same agent.
  auto minted =
      agent_grants::mint(from.agent, kept, *projects, ttl, grant_meta::standing_order(from), std::move(extra));
  if (!minted) return std::unexpected(minted.error());
  out.grant = std::move(minted->grant);
  out.token = std::move(minted->token);
  logs::info_with_details(kSource, "seat '" + std::string(name) + "' of agent '" + from.agent + "' was given grant " +
                                       out.grant.id + " (tool sets " + commas(out.grant.toolsets) + "; projects " +
                                       commas(out.grant.projects) + "), narrowed from " + from.id);
  return out;
}

Result<SeatGrant> mint_for_pane(const agent_grants::AgentGrant& caller,
                                const std::optional<std::vector<std::string>>& toolsets,
                                const std::optional<std::string>& project) {
  return mint(caller, toolsets, "pane-" + machine_token::random_hex(4), project, true);
}

// The dropped sets are included so that whoever started the child can see what it asked for and
// did not get.
json::Value grant_json(const SeatGrant& g) {
  json::Object o;
  o.push_back("id", g.grant.id);
  o.push_back("agent", g.grant.agent);
  o.push_back("actor", "agent:" + g.grant.agent);
  o.push_back("toolsets", texts(g.grant.toolsets));
  o.push_back("projects", texts(g.grant.projects));
  o.push_back("expiresAt", g.grant.expires_at ? json::Value(*g.grant.expires_at) : json::Value(nullptr));
  auto parent = grant_meta::parent(g.grant);
  o.push_back("parent", parent ? json::Value(*parent) : json::Value(nullptr));
  o.push_back("dropped", texts(g.dropped));
  return json::Value(std::move(o));
}

// Assignment replaces entries already in the map, so a token the child would have inherited gives
// way to its own.
void grant_env(std::map<std::string, std::string>& env, const SeatGrant& g) {
  env["REZ_API_TOKEN"] = g.token;
  env["REZ_ACTOR"] = "agent:" + g.grant.agent;
}

// Returns nothing and lets no exception out, so cleaning up cannot hide the reason the start
// failed.
void revoke_unstarted(const SeatGrant& g) {
  try {
    if (auto done = agent_grants::revoke(g.grant.id); !done)
      logs::warn(kSource, "could not revoke grant " + g.grant.id + " of a seat that did not start: " +
                              done.error().message);
  } catch (...) {
    logs::warn(kSource, "revoking the grant of a seat that did not start panicked: " + fault::caught(kSource));
  }
}

// A seat without grants is a success and logs nothing.
Status revoke_seat_blocking(std::string_view seat) {
  auto n = agent_grants::revoke_by_seat(seat);
  if (!n) {
    std::string sentence = "could not revoke the grants of seat '" + std::string(seat) + "': " + n.error().message;
    logs::warn(kSource, sentence);
    return fail(std::move(sentence));
  }
  if (*n > 0)
    logs::info_with_details(kSource,
                            "seat '" + std::string(seat) + "' stopped: " + std::to_string(*n) + " grant(s) revoked");
  return {};
}

// Each step has its own try block, so a failure in one still lets the later ones run. A gateway
// failure does not reach the returned status.
Status revoke_stopped_seat(std::string_view seat) {
  const std::string name(seat);
  try {
    (void)ai_gateway::revoke_tokens_of(name);
  } catch (...) {
    (void)fault::caught("gateway");  // a gateway token left is the gateway's to expire
  }
  Status grants_done;
  try {
    grants_done = revoke_seat_blocking(name);
  } catch (...) {
    grants_done = fail("revoking the grants of a stopped seat panicked: " + fault::caught(kSource));
  }
  Status token_done;
  try {
    token_done = agent_tokens::revoke_for_agent(name);  // logs its own failure
  } catch (...) {
    token_done = fail("revoking an agent token panicked: " + fault::caught("vault"));
  }
  // When both failed, the agent token's error is the one returned.
  if (!token_done) return token_done;
  return grants_done;
}

// While the seat's grant is in use, its grants and gateway tokens both stay; only the agent token
// is revoked.
Status release_stopped_seat(std::string_view seat, const agent_grants::SeatSnapshot& live) {
  if (agent_grants::seat_grant_in_use(seat, live, clock::now_unix_secs())) return agent_tokens::revoke_for_agent(seat);
  return revoke_stopped_seat(seat);
}

std::optional<std::string> revoke_seat_access(std::string_view seat) {
  auto done = revoke_stopped_seat(seat);
  if (done) return std::nullopt;
  return done.error().message;
}

// Failures, thrown or returned, end in the log, as the caller gets no status.
void revoke_closed_pane(std::string_view pane) {
  try {
    auto n = agent_grants::revoke_by_pane(pane);
    if (!n)
      logs::warn(kSource, "could not revoke the grant of pane '" + std::string(pane) + "': " + n.error().message);
    else if (*n > 0)
      logs::info_with_details(kSource, "a pane was closed: " + std::to_string(*n) + " grant(s) revoked");
  } catch (...) {
    logs::warn(kSource, "revoking the grant of a closed pane panicked: " + fault::caught(kSource));
  }
}

}  // namespace rez::seat_grants
