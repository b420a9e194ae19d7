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
