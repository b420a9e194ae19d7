/*
 * Gives grants and the grant file their JSON form, and answers small questions about one grant:
 * whether it covers a project, whether it is live and what its further members say. The predicates
 * work from the grant and the arguments alone, so the caller supplies the time. JSON members
 * without a named field land in extra, and that is where the grant_meta readers look.
 */
#include "governance/agent_grants/grant.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "base/json/record_other_keys.hpp"

namespace rez::agent_grants {

const json::Record<AgentGrant>& AgentGrant::json_record() {
  using G = AgentGrant;
  static const auto r = json::record<G>(
      "AgentGrant", json::field("id", &G::id), json::field("agent", &G::agent),
      json::field("toolsets", &G::toolsets), json::field("projects", &G::projects),
      json::field("tokenHash", &G::token_hash), json::field("createdAt", &G::created_at),
      json::field("lastSeenAt", &G::last_seen_at).defaulted(), json::field("expiresAt", &G::expires_at),
      json::field("revokedAt", &G::revoked_at), json::other_keys(&G::extra));
  return r;
}

const json::Record<GrantFile>& GrantFile::json_record() {
  static const auto r = json::record<GrantFile>("GrantFile", json::field("grants", &GrantFile::grants).defaulted());
  return r;
}

bool covers_project(const AgentGrant& g, std::string_view project_id) {
  // Ids compare exactly, and an empty project list covers nothing.
  for (const auto& p : g.projects)
    if (p == "*" || p == project_id) return true;
  return false;
}

bool holds_every_project(const AgentGrant& g) {
  return std::find(g.projects.begin(), g.projects.end(), "*") != g.projects.end();
}

bool is_live(const AgentGrant& g, std::int64_t now_secs) {
  // The expiry second itself is already too late: with expires_at 1000 the grant is live at 999
  // but not at 1000. A revocation counts as soon as it is set; its time is not compared with now.
  return !g.revoked_at && (!g.expires_at || *g.expires_at > now_secs);
}

}  // namespace rez::agent_grants

namespace rez::grant_meta {
namespace {
std::optional<std::string> text(const agent_grants::AgentGrant& g, std::string_view key) {
  // A member of another type, such as the number 7, reads as none, just like a missing one.
  if (const json::Value* v = g.extra.find(key))
    if (const std::string* s = v->get_string()) return *s;
  return std::nullopt;
}
}  // namespace

std::optional<std::string> seat(const agent_grants::AgentGrant& g) { return text(g, "seat"); }
std::optional<std::string> pane(const agent_grants::AgentGrant& g) { return text(g, "pane"); }
std::optional<std::string> parent(const agent_grants::AgentGrant& g) { return text(g, "parent"); }
bool pane_seat(const agent_grants::AgentGrant& g) {
  const json::Value* v = g.extra.find("paneSeat");
  return v && v->get_bool() && *v->get_bool();
}
}  // namespace rez::grant_meta

REZ_JSON_RECORD(rez::agent_grants::AgentGrant);
REZ_JSON_RECORD(rez::agent_grants::GrantFile);
