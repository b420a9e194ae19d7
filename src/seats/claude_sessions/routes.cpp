#include "seats/claude_sessions/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"

namespace rez::claude_sessions {

const json::Record<SessionListQuery>& SessionListQuery::json_record() {
  static const auto r = json::record<SessionListQuery>(
      "SessionListQuery", json::field("scope", &SessionListQuery::scope),
      json::field("projectId", &SessionListQuery::project_id), json::field("agent", &SessionListQuery::agent),
      json::field("order", &SessionListQuery::order), json::field("limit", &SessionListQuery::limit),
      json::field("includeEmpty", &SessionListQuery::include_empty), json::field("q", &SessionListQuery::q));
  return r;
}

const json::Record<ResumeBody>& ResumeBody::json_record() {
  static const auto r = json::record<ResumeBody>(
      "ResumeBody", json::field("projectId", &ResumeBody::project_id).defaulted(),
      json::field("worktree", &ResumeBody::worktree).defaulted(), json::field("fork", &ResumeBody::fork).defaulted(),
      json::field("profile", &ResumeBody::profile).defaulted());
  return r;
}

void router(api::Routes& routes) {
  // The list's query is read before its 501: a bad one is refused first.
  routes.query<SessionListQuery>("GET", "/api/agent-sessions");
  // The rows of this module served later, each with the work that serves it.
  routes.later({"GET /api/agent-sessions", "GET /api/agent-sessions/:id", "POST /api/agent-sessions/rescan",
                "POST /api/agent-sessions/:id/resume"},
               "Terminal control and CLI session history");
}

}  // namespace rez::claude_sessions

REZ_QUERY_RECORD(rez::claude_sessions::SessionListQuery);
