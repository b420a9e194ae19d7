#pragma once
// The query records of the skills routes (and of the MCP-server catalogue,
// which takes the same project scope). The router decodes them before the
// handler runs.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::skills {

// GET /api/skills: `q` ranks the bank against a text (none lists it
// unranked); `projectId` says for each row whether that project enables it.
struct SkillsQuery {
  std::optional<std::string> q;
  std::optional<std::string> project_id;
  static constexpr bool kQuery = true;
  static const json::Record<SkillsQuery>& json_record();
};

// POST /api/skills, GET and DELETE /api/skills/:slug, GET /api/mcp-servers:
// the project whose own copies, or view of the catalogue, the route works
// on; none: the shared bank and the machine-wide catalogue.
struct ProjectIdQuery {
  std::optional<std::string> project_id;
  static constexpr bool kQuery = true;
  static const json::Record<ProjectIdQuery>& json_record();
};

}  // namespace rez::skills
