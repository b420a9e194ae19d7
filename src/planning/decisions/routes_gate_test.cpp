// The document gate on POST /api/projects/:id/decisions through the control
// plane in this process: which prose is checked, the refusal that writes
// nothing, the forced write and its journal entry, and the window and a
// Markdown project passing unchecked.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/control_plane/in_process.hpp"
#include "base/json/write.hpp"

namespace json = rez::json;

namespace {

const std::string D_routes_gate = "/api/projects/p1/decisions";
const std::vector<std::pair<std::string, std::string>> kAgent = {{"x-rez-client", "cli"}, {"x-rez-agent", "a1"}};
const std::vector<std::pair<std::string, std::string>> kWindow_routes_gate = {{"x-rez-client", "ui"}};

std::string changelog(const rez::control_plane::InProcess& plane) {
  auto log = plane.call("GET", "/api/projects/p1/changelog?limit=500");
  return log.body;
}

std::size_t count_routes_gate(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(DecisionGate, ProseIsCheckedBeforeAnythingIsWritten) {
  rez::control_plane::InProcess plane;
  ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const std::string tail =
      "). Fix them and write again — `rez_mdx_components` lists what a file may use, `rez_mdx_check` checks "
      "without writing — or pass force:true to save it as it is";
  struct Case {
    const char* body;
    std::uint16_t status;
    const char* expect;  // the refusal, or the answer's mdx member ("" for none)
  };
  const std::string options =
      std::string(R"({"error":"the decision is not valid MDX (1 problem; first 1:4 a `{` here starts an expression that is never closed)") + tail +
      R"(","mdx":{"ok":false,"problems":[{"line":1,"col":4,"rule":"escape-brace","message":"a `{` here starts an expression that is never closed","fix":"write \\{ for a literal {","field":"options[2].cons"}]}})";
  const std::string title =
      std::string(R"({"error":"the decision is not valid MDX (1 problem; first 1:3 a `<` here starts a tag)") + tail +
      R"(","mdx":{"ok":false,"problems":[{"line":1,"col":3,"rule":"escape-lt","message":"a `<` here starts a tag","fix":"write \\< for a literal <","field":"title"}]}})";
  const std::vector<Case> cases = {
      {R"({"title":"Use Postgres","decision":"for its JSON"})", 200, R"({"checked":true,"ok":true,"problems":[]})"},
      // Fields the gate does not read pass whatever they hold.
      {R"({"title":"T","decidedBy":"<ann>","status":"proposed"})", 200,
       R"({"checked":true,"ok":true,"problems":[]})"},
      // The second option's cons; an option that is not an object is skipped.
      {R"({"title":"T","options":["{x}",{"option":"a"},{"option":"b","pros":"ok","cons":"no {"}]})", 422, ""},
      {R"({"title":"a <= b"})", 422, ""},
      // force counts only as the boolean true.
      {R"({"title":"a <= b","force":"true"})", 422, ""},
  };
  const std::vector<std::string> refusals = {"", "", options, title, title};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto a = plane.call_with("POST", D_routes_gate, cases[i].body, kAgent);
    EXPECT_EQ(a.status, cases[i].status) << i << ": " << a.body;
    if (a.status == 422) {
      EXPECT_EQ(a.body, refusals[i]) << i;
    } else {
      const json::Value answer = a.json();
      const json::Value* mdx = answer.find("mdx");
      EXPECT_EQ(mdx ? json::write(*mdx) : "", cases[i].expect) << i << ": " << a.body;
    }
  }
  // Two writes went through, the refused ones wrote nothing.
  auto listed = plane.call("GET", D_routes_gate + "?scope=self");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(json::write(*listed.json().find("total")), "2");
  EXPECT_EQ(count_routes_gate(changelog(plane), "mdx_forced"), 0u);

  // Forced: written, the problems reported, one journal entry naming it.
  auto forced = plane.call_with("POST", D_routes_gate, R"({"title":"a <= b","decision":"{x}","force":true})", kAgent);
  ASSERT_EQ(forced.status, 200u) << forced.body;
  const json::Value fj = forced.json();
  const std::string id = fj.find("decision")->find("id")->as_string();
  EXPECT_EQ(json::write(*fj.find("mdx")),
            R"({"checked":true,"ok":false,"forced":true,"problems":[{"line":1,"col":1,"rule":"expression","message":"`{x}` is not allowed: only a string, number, true, false, null, a list, an object, `frontmatter.key` or `data.id`","fix":"write the value itself, or \\{ for a literal brace","field":"decision"},)"
            R"({"line":1,"col":3,"rule":"escape-lt","message":"a `<` here starts a tag","fix":"write \\< for a literal <","field":"title"}]})");
  const std::string log = changelog(plane);
  EXPECT_EQ(count_routes_gate(log, "mdx_forced"), 1u) << log;
  EXPECT_NE(log.find("decision " + id), std::string::npos) << log;

  // An update is gated the same way, and refused leaves the decision as it was.
  auto update = plane.call_with("POST", D_routes_gate, R"({"id":" )" + id + R"( ","context":"<b"})", kAgent);
  EXPECT_EQ(update.status, 422u) << update.body;
  auto read = plane.call("GET", D_routes_gate + "?scope=self&id=" + id);
  EXPECT_EQ(read.body.find("<b"), std::string::npos) << read.body;

  // The window's writes are not gated: no report at all.
  auto window = plane.call_with("POST", D_routes_gate, R"({"title":"a <= b"})", kWindow_routes_gate);
  ASSERT_EQ(window.status, 200u) << window.body;
  EXPECT_EQ(json::Value(window.json()).find("mdx"), nullptr) << window.body;
}

TEST(DecisionGate, AMarkdownProjectIsNotGated) {
  rez::control_plane::InProcess plane;
  ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  ASSERT_EQ(plane.call("POST", "/api/projects/p1/meta", R"({"docFormat":"md"})").status, 200u);
  auto a = plane.call_with("POST", D_routes_gate, R"({"title":"a <= b","decision":"{x}"})", kAgent);
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.json().find("mdx"), nullptr) << a.body;
}

}  // namespace
