// The tool-window layout routes on the real program: a project's layout
// read, replaced under its revision, arranged and given a named layout; the
// named layouts listed, kept and deleted; the file they live in.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::tool_windows {
namespace {

namespace kf = rez::kivd_fixture;

// Reads layout.visible.<name> from an answer. An empty slot comes back as the text "null", so
// expectations can compare strings throughout.
std::string slot(const json::Value& answer, const char* name) {
  const json::Value& v = kf::member(kf::member(kf::member(answer, "layout"), "visible"), name);
  return v.is_null() ? "null" : v.as_string();
}

// One long scenario against a single running program and a single project. The steps depend on
// each other: the revision expected at each point is the count of changes before it, so adding or
// removing a successful change shifts the later numbers.
TEST(ToolWindowsOnKivd, ProjectLayoutAndNamedLayouts) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status / 100, 2u);

  auto first = s.call("GET", "/api/projects/p1/tool-windows");
  ASSERT_EQ(first.status, 200u) << first.body;
  const json::Value got = first.json();
  // A project that was never arranged has a null layout at revision 0. The default is kept as JSON
  // text to be spliced into the PUT bodies below.
  EXPECT_TRUE(kf::member(got, "layout").is_null());
  EXPECT_EQ(kf::num(got, "rev"), 0);
  const std::string def = json::write(kf::member(got, "default"));
  EXPECT_EQ(s.call("GET", "/api/projects/nope/tool-windows").status, 404u);
  // The escaped slash makes the id "../x", which is refused as malformed before any lookup, hence
  // 400 and not 404.
  EXPECT_EQ(s.call("GET", "/api/projects/..%2Fx/tool-windows").status, 400u);

  // Replace under the revision it was read at.
  auto put = s.call("PUT", "/api/projects/p1/tool-windows", R"({"layout":)" + def + R"(,"ifRev":0})");
  ASSERT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(kf::num(put.json(), "rev"), 1);
  // The first PUT moved the revision from 0 to 1, so repeating it with ifRev 0 is stale. The
  // refusal has to carry the current revision.
  auto stale = s.call("PUT", "/api/projects/p1/tool-windows", R"({"layout":)" + def + R"(,"ifRev":0})");
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(kf::str(stale.json(), "error"), "the layout changed since it was read");
  EXPECT_EQ(kf::num(stale.json(), "rev"), 1);
  // The same layout again keeps its revision; a wrong version stores the default.
  EXPECT_EQ(kf::num(s.call("PUT", "/api/projects/p1/tool-windows", R"({"layout":)" + def + "}").json(), "rev"), 1);
  // The default is already stored, so this normalizes to an equal layout and the revision stays at
  // 1.
  EXPECT_EQ(kf::num(s.call("PUT", "/api/projects/p1/tool-windows", R"({"layout":{"version":2}})").json(), "rev"), 1);

  // Arrange: a patch moves a window; Hide all puts both away and brings them back.
  auto moved = s.call("PATCH", "/api/projects/p1/tool-windows", R"({"patch":{"visible":{"right":"nav.projects"}}})");
  ASSERT_EQ(moved.status, 200u) << moved.body;
  // The window sits on the left by default. Showing it on the right must also empty its old slot,
  // as a window is not shown twice.
  EXPECT_EQ(slot(moved.json(), "right"), "nav.projects");
  EXPECT_EQ(slot(moved.json(), "left"), "null");
  EXPECT_EQ(kf::str(s.call("PATCH", "/api/projects/p1/tool-windows", "{}").json(), "error"),
            "send {patch}, {hideAll: true} or {reset: true}");
  EXPECT_EQ(kf::str(s.call("PATCH", "/api/projects/p1/tool-windows", R"({"patch":[1]})").json(), "error"),
            "patch must be an object");
  // Reset drops the move made above, so the stash holds the default arrangement: nav.projects on
  // the left and views on the right.
  auto hidden = s.call("PATCH", "/api/projects/p1/tool-windows", R"({"reset":true,"hideAll":true})").json();
  EXPECT_EQ(slot(hidden, "left"), "null");
  EXPECT_EQ(json::write(kf::member(kf::member(hidden, "layout"), "stashed")),
            R"({"left":"nav.projects","left-split":null,"right":"views","right-split":null,"bottom":null,"bottom-split":null})");
  // A second hideAll restores the stashed windows and clears the stash; the null patch is ignored.
  auto back = s.call("PATCH", "/api/projects/p1/tool-windows", R"({"patch":null,"hideAll":true})").json();
  EXPECT_EQ(slot(back, "right"), "views");
  EXPECT_TRUE(kf::member(kf::member(back, "layout"), "stashed").is_null());
  // One stored PUT and three accepted PATCHes make 4. The repeated PUTs and the refused requests
  // added nothing.
  EXPECT_EQ(kf::num(s.call("GET", "/api/projects/p1/tool-windows").json(), "rev"), 4);

  // Named layouts.
  auto listed = s.call("GET", "/api/tool-window-layouts").json();
  std::string names;
  // A star marks a shipped layout. Nothing has been kept yet, so the list is exactly the shipped
  // ones, in their order.
  for (const auto& l : kf::member(listed, "layouts").as_array())
    names += kf::str(l, "name") + (kf::member(l, "builtin").as_bool() ? "* " : " ");
  EXPECT_EQ(names, "Default* Review* Agents* Focus* ");
  auto shipped = s.call("PUT", "/api/tool-window-layouts/Review", R"({"layout":{"version":1}})");
  EXPECT_EQ(shipped.status, 409u);
  EXPECT_EQ(kf::str(shipped.json(), "error"), "'Review' is a layout Rez ships; choose another name");
  // The name decodes to " Mine", and its leading space breaks the naming rule.
  EXPECT_EQ(s.call("PUT", "/api/tool-window-layouts/%20Mine", R"({"layout":{"version":1}})").status, 400u);
  EXPECT_EQ(kf::str(s.call("PUT", "/api/tool-window-layouts/Mine", "{}").json(), "error"), "send {layout} or {fromProject}");
  // Copies p1's layout as it stands after the windows came back, so the right slot is views again.
  auto kept = s.call("PUT", "/api/tool-window-layouts/Mine", R"({"fromProject":"p1"})");
  ASSERT_EQ(kept.status, 200u) << kept.body;
  EXPECT_EQ(slot(kept.json(), "right"), "views");
  auto nope = s.call("POST", "/api/projects/p1/tool-windows/apply", R"({"name":"nope"})");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(kf::str(nope.json(), "error"), "no layout named 'nope'");
  auto focus = s.call("POST", "/api/projects/p1/tool-windows/apply", R"({"name":"Focus"})").json();
  EXPECT_EQ(kf::str(focus, "applied"), "Focus");
  EXPECT_EQ(slot(focus, "left"), "null");
  EXPECT_EQ(slot(focus, "right"), "null");
  EXPECT_EQ(kf::str(s.call("DELETE", "/api/tool-window-layouts/Review").json(), "error"),
            "'Review' is a layout Rez ships; it cannot be deleted");
  EXPECT_EQ(s.call("DELETE", "/api/tool-window-layouts/Mine").body, R"({"ok":true})");
  EXPECT_EQ(s.call("DELETE", "/api/tool-window-layouts/Mine").status, 404u);

  // Checks the text on disk: it opens with the projects map, has no final newline, and shows
  // revision 5 because applying Focus added one to the 4 above. The named map is empty again after
  // the delete.
  const std::string file = testing::read_file(s.home.root() / "tool-windows.local.json");
  EXPECT_EQ(file.rfind("{\n  \"projects\": {\n    \"p1\": ", 0), 0u) << file;
  EXPECT_NE(file.back(), '\n');
  EXPECT_NE(file.find("\"revs\": {\n    \"p1\": 5\n  },\n  \"named\": {}"), std::string::npos) << file;
}

}  // namespace
}  // namespace rez::tool_windows
