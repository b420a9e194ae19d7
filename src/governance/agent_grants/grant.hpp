#pragma once
// One agent grant: what an agent holding a token of its own may call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::agent_grants {

struct AgentGrant {
  std::string id;
  std::string agent;
  std::vector<std::string> toolsets;
  std::vector<std::string> projects;  // "*" covers every project
  std::string token_hash;
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t last_seen_at = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> revoked_at;
  json::Object extra;  // further members, kept in order ("seat", "pane", ...)
  // The nine named fields, then every further member as it came (object
  // form only). id, agent, toolsets, projects, tokenHash and createdAt are
  // required; lastSeenAt reads as 0 when missing, the two ends as none when
  // missing or null (and are written as null then).
  static const json::Record<AgentGrant>& json_record();
};

// agent-grants.json: {"grants": [...]}, no grants when the key is missing.
struct GrantFile {
  std::vector<AgentGrant> grants;
  static const json::Record<GrantFile>& json_record();
};

// One of the grant's projects is "*" or equals the id byte for byte.
bool covers_project(const AgentGrant& g, std::string_view project_id);
// One of the grant's projects is "*": it is not held to a list.
bool holds_every_project(const AgentGrant& g);

// Not revoked, and without an expiry or with one later than now.
bool is_live(const AgentGrant& g, std::int64_t now_secs);

}  // namespace rez::agent_grants

namespace rez::grant_meta {
// The text under "seat" among the grant's further members, when it is one.
std::optional<std::string> seat(const agent_grants::AgentGrant& g);
std::optional<std::string> pane(const agent_grants::AgentGrant& g);
std::optional<std::string> parent(const agent_grants::AgentGrant& g);
// paneSeat is true.
bool pane_seat(const agent_grants::AgentGrant& g);
}  // namespace rez::grant_meta
