#include "automations/git_hooks/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"

namespace rez::git_hooks {

const json::Record<GitHooksQuery>& GitHooksQuery::json_record() {
  static const auto r = json::record<GitHooksQuery>("GitHooksQuery", json::field("project", &GitHooksQuery::project));
  return r;
}

void router(api::Routes& routes) {
  // A bad query is refused before the route's 501.
  routes.query<GitHooksQuery>("GET", "/api/automations/git-hooks");
  routes.later({"GET /api/automations/git-hooks", "POST /api/automations/git-hooks/install",
                "POST /api/automations/git-hooks/remove", "POST /api/automations/git-hook"},
               "Automation engine and triggers");
}

}  // namespace rez::git_hooks

REZ_QUERY_RECORD(rez::git_hooks::GitHooksQuery);
