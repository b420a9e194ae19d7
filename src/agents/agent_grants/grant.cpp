#include "agents/agent_grants/grant.hpp"

namespace rez::agent_grants {

bool covers_project(const AgentGrant& g, std::string_view project_id) {
  for (const auto& p : g.projects)
    if (p == "*" || p == project_id) return true;
  return false;
}

bool is_live(const AgentGrant& g, std::int64_t now_secs) {
  return !g.revoked_at && (!g.expires_at || *g.expires_at > now_secs);
}

}  // namespace rez::agent_grants

namespace rez::grant_meta {
std::optional<std::string> seat(const agent_grants::AgentGrant& g) {
  if (const json::Value* v = g.extra.find("seat"))
    if (const std::string* s = v->get_string()) return *s;
  return std::nullopt;
}
}  // namespace rez::grant_meta
