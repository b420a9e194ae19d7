// The project behind :id is the state's: the program hands the project
// module's lookup to the module binding, which keeps it in the state it
// binds, so a state that was never bound knows no project.
#include <gtest/gtest.h>

#include "control/api/adapter.hpp"
#include "app/control_plane/control_plane.hpp"
#include "app/control_plane/in_process.hpp"
#include "control/state/state.hpp"
#include "net/http/http.hpp"

using namespace rez;

TEST(ModuleBinding, TheProjectLookupIsTheBoundStatesOwn) {
  control_plane::InProcess svc;
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"One","repo":false})").status, 200u);

  auto found = api::Project::resolve_in(svc.state(), "p1");
  ASSERT_TRUE(found) << api::render(found.error()).body;
  EXPECT_EQ(found->id, "p1");
  EXPECT_EQ(found->dir, svc.root() / "p1");
  // The same folder through a state no module binding has seen.
  auto alone = state::make(svc.root());
  auto none = api::Project::resolve_in(*alone, "p1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status(), 404u);
  EXPECT_EQ(api::render(none.error()).body, "no such project: p1");

  // A second binding over one state (the remote listener's router) keeps
  // the lookup the first one set.
  auto st = state::make(svc.root());
  ASSERT_TRUE(control_plane::build(st));
  const auto first = st->projects;
  ASSERT_TRUE(first);
  ASSERT_TRUE(control_plane::build(st));
  EXPECT_EQ(st->projects, first);
  EXPECT_TRUE(api::Project::resolve_in(*st, "p1"));
  auto missing = api::Project::resolve_in(*st, "p2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status(), 404u);
}

// A route whose module serves it later reads its query first: one that does
// not read is refused as every served route refuses it, and one that reads
// gets the 501 of a route not served yet. A route that declares no record
// never looks at its query.
TEST(ModuleBinding, RoutesServedLaterReadTheirQueriesBeforeTheir501) {
  control_plane::InProcess svc;
  struct Case {
    const char* method;
    const char* target;
    const char* refused;  // the refusal's text after the prefix; nullptr: 501
  } cases[] = {
      {"GET", "/api/agent-sessions?limit=", "cannot parse integer from empty string"},
      {"GET", "/api/agent-sessions?includeEmpty=yes&Agent=x", nullptr},
      {"GET", "/api/projects/p1/git/file-history?start=-1", "invalid digit found in string"},
      {"GET", "/api/projects/p1/git/file-history", nullptr},
      {"GET", "/api/projects/p1/review-runs/r1?wait=", "cannot parse integer from empty string"},
      {"GET", "/api/projects/p1/review-runs/r1?wait=600", nullptr},
      {"GET", "/api/projects/p1/prod-audit?base=a&base=a", "duplicate field `base`"},
      {"GET", "/api/projects/p1/prod-audit?base=v1.0", nullptr},
      {"GET", "/api/projects/p1/deployments?scope=self&scope=self", "duplicate field `scope`"},
      {"GET", "/api/projects/p1/github/overview?fresh=1&fresh=1", "duplicate field `fresh`"},
      {"GET", "/api/projects/p1/github/overview?scope=tree&fresh=10m", nullptr},
      {"GET", "/api/projects/p1/deploy/targets/t1/logs?lines=-1", "invalid digit found in string"},
      {"GET", "/api/projects/p1/deploy/targets/t1/logs?source=app&lines=200", nullptr},
      {"DELETE", "/api/projects/p1/deploy/targets/t1/expose?mode=quick&mode=quick", "duplicate field `mode`"},
      {"DELETE", "/api/projects/p1/deploy/targets/t1/expose", nullptr},
      {"GET", "/api/machine/brookd?check=1&check=1", "duplicate field `check`"},
      {"GET", "/api/machine/brookd?check=true", nullptr},
      {"GET", "/api/services/s1/logs?lines=", "cannot parse integer from empty string"},
      {"GET", "/api/services/s1/logs", nullptr},
      {"GET", "/api/health/services?fresh=1&fresh=1", "duplicate field `fresh`"},
      {"GET", "/api/system/check?refresh=1&refresh=1", "duplicate field `refresh`"},
      {"GET", "/api/system/check?refresh=yes", nullptr},
      {"GET", "/api/automation/n8n/executions?limit=-5", "invalid digit found in string"},
      {"GET", "/api/automation/n8n/library?page=4294967296", "number too large to fit in target type"},
      {"GET", "/api/automation/n8n/library", nullptr},
      {"GET", "/api/automations?state=a&state=b", "duplicate field `state`"},
      {"GET", "/api/automations/workflows?refresh=1&refresh=true", "duplicate field `refresh`"},
      {"GET", "/api/automations/git-hooks?project=a&project=b", "duplicate field `project`"},
      {"GET", "/api/automations/git-hooks?project=p1", nullptr},
      // No record: the query is not read.
      {"GET", "/api/projects/p1/canary?base=a&base=a", nullptr},
  };
  for (const auto& c : cases) {
    auto a = svc.call(c.method, c.target);
    if (c.refused) {
      EXPECT_EQ(a.status, 400u) << c.method << " " << c.target << ": " << a.body;
      EXPECT_EQ(a.content_type.substr(0, 10), "text/plain") << c.target;
      EXPECT_EQ(a.body, std::string("Failed to deserialize query string: ") + c.refused) << c.target;
    } else {
      EXPECT_EQ(a.status, 501u) << c.method << " " << c.target << ": " << a.body;
    }
  }
}
