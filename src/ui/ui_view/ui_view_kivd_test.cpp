// Bringing a Project panel tab forward through the real kivd: the window
// only, the view rule, the layout's views, and the headless service with
// no window to deliver to.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;

TEST(OpenViewOverHttp, WindowOnlyViewsOfTheLayoutAndNoWindow) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  const auto as = [&](const std::string& client, const std::string& project, const std::string& body) {
    auto a = call(svc.port, "POST", "/api/projects/" + project + "/ui/view", body, client);
    return a ? std::to_string(a->status) + " " + a->body : std::string("no answer");
  };
  EXPECT_EQ(as("cli", "p1", R"({"view":"skills"})"),
            R"(403 {"error":"showing a tab in the window is the person's: it takes the human seat (X-REZ-Client: ui), which an agent grant cannot claim"})");
  EXPECT_EQ(as("ui", "__settings__", R"({"view":"skills"})"),
            R"(400 {"error":"the Settings workspace has no Project panel"})");
  EXPECT_EQ(as("ui", "p1", R"({"view":" Skills "})"),
            R"(400 {"error":"view is the id of a tab of the Project panel, like skills or mcp"})");
  const std::string missing = as("ui", "p1", R"({"view":"no-such-tab"})");
  EXPECT_TRUE(missing.starts_with(R"(404 {"error":"this project has no 'no-such-tab' tab","views":[")")) << missing;
  EXPECT_EQ(as("ui", "nope", R"({"view":"skills"})").substr(0, 3), "404");
  // A view the layout has: the headless service has no window to take it.
  auto views = call(svc.port, "POST", "/api/projects/p1/ui/view", R"({"view":"no-such-tab"})", "ui");
  ASSERT_TRUE(views);
  const json::Value answer = views->json();
  const json::Value& list = member(answer, "views");
  ASSERT_TRUE(list.is_array() && !list.as_array().empty()) << views->body;
  const std::string first = list.as_array()[0].as_string();
  const std::string undelivered = as("ui", "p1", "{\"view\":\"" + first + "\"}");
  EXPECT_TRUE(undelivered.starts_with(R"(409 {"error":"needs_desktop")")) << undelivered;
}

}  // namespace
}  // namespace rez
