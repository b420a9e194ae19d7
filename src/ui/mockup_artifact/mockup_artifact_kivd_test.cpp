// The mockup artifact routes through the real kivd: the window's snapshot
// made into an artifact and listed, the same post from the terminal
// credential refused, an agent's request that no window answers (while the
// service answers others at once), and one a window answers.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
namespace kf = kivd_fixture;

constexpr const char* kDesign =
    "---\nkind: design\nlibrary: [web]\n---\n\n<Page id=\"home\" title=\"Home\" />\n\n"
    "<Mockup id=\"m1\" page=\"home\" />\n";

std::string make_body(const std::string& extra = "") {
  return R"({"kind":"mockup","id":"m1","hash":"0123456789abcdef","mockups":[{"id":"m1","set":"web","device":"desktop",)"
         R"("html":"<script>alert(1)</script><p onclick=\"x\">Hello</p>","css":"p{color:red}"}])" +
         extra + "}";
}

struct DesignProject {
  kf::Served s{std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}}};
  DesignProject() {
    EXPECT_TRUE(s.healthy) << s.k.err();
    EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
    const fs::path file = s.home.root() / "p1/repo/docs/design/design.mdx";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << kDesign;
  }
  kf::Answer as_window(const std::string& method, const std::string& target, const std::string& body = "") const {
    auto a = kf::call(s.port, method, target, body, "ui");
    return a ? *a : kf::Answer{};
  }
};

TEST(MockupArtifactKivd, TheWindowMakesAndListsAnArtifact) {
  DesignProject p;
  auto made = p.as_window("POST", "/api/projects/p1/mockup-artifact", make_body());
  ASSERT_EQ(made.status, 200u) << made.body;
  const json::Value m = made.json();
  EXPECT_EQ(kf::str(m, "source"), "docs/design/design.mdx#m1");
  const std::string aid = kf::str(kf::member(m, "artifact"), "id");
  std::ifstream in(p.s.home.root() / "p1/artifacts" / (aid + ".html"));
  const std::string page((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("onclick"), std::string::npos);
  EXPECT_NE(page.find("<meta http-equiv=\"Content-Security-Policy\""), std::string::npos);
  EXPECT_NE(page.find("<p>Hello</p>"), std::string::npos);

  auto listed = p.s.call("GET", "/api/projects/p1/mockup-artifacts").json();
  const auto rows = kf::member(listed, "artifacts").as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(kf::str(rows[0], "hash"), "0123456789abcdef");
  EXPECT_EQ(kf::str(rows[0], "id"), aid);
  // Only artifacts of kind "mockup" list here.
  EXPECT_EQ(kf::str(kf::member(p.s.call("GET", "/api/projects/p1/artifacts/" + aid).json(), "artifact"), "kind"), "mockup");

  // Only the window: the terminal credential saying "ui" is a tool.
  const std::string terminal = p.s.terminal_credential();
  ASSERT_FALSE(terminal.empty());
  {
    auto refused = kf::call_as(p.s.port, terminal, "POST", "/api/projects/p1/mockup-artifact", make_body(), "ui");
    EXPECT_EQ(refused.status, 403u) << refused.body;
    EXPECT_TRUE(kf::str(refused.json(), "error").starts_with("a mockup's snapshot comes from the window's frame"));
  }
  // The body's own form: tokens and mockups are never null.
  auto null_tokens = p.as_window("POST", "/api/projects/p1/mockup-artifact", make_body(R"(,"tokens":null)"));
  EXPECT_EQ(null_tokens.status, 422u) << null_tokens.body;
  auto tool = p.s.call("POST", "/api/projects/p1/mockup-artifact", make_body());
  EXPECT_EQ(tool.status, 403u);
  EXPECT_EQ(p.as_window("POST", "/api/projects/__settings__/mockup-artifact", make_body()).status, 400u);
}

TEST(MockupArtifactKivd, AnAgentsRequestWaitsForTheWindow) {
  DesignProject p;
  EXPECT_EQ(kf::str(p.s.call("POST", "/api/projects/p1/mockup-artifact/request", "{}").json(), "error"),
            "send mockup (a mockup id) or page (a page id), one of them");
  auto missing = p.s.call("POST", "/api/projects/p1/mockup-artifact/request", R"({"mockup":"m2"})");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(kf::str(missing.json(), "error"),
            "the design file has no mockup `m2` (did you mean `m1`?); its mockups are: m1");

  // No window: 409 after the wait, and the service answers meanwhile.
  std::optional<kf::Answer> waited;
  std::thread agent([&] { waited = p.s.call("POST", "/api/projects/p1/mockup-artifact/request", R"({"mockup":"m1","wait":2})"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p.s.call("GET", "/api/health").status, 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  agent.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->status, 409u) << waited->body;
  EXPECT_EQ(kf::str(waited->json(), "error"), "needs_window");
  EXPECT_TRUE(kf::str(waited->json(), "message").starts_with("no REZ window made the artifact within 2 s")) << waited->body;

  // A window's report for a request no one waits for changes nothing, and
  // a make request naming one still makes its artifact.
  auto told = p.as_window("POST", "/api/projects/p1/mockup-artifact", make_body(R"(,"reqId":"mq-nobody00","error":"no frame")"));
  EXPECT_EQ(told.body, R"({"ok":true,"told":true})");
  auto made = p.as_window("POST", "/api/projects/p1/mockup-artifact", make_body(R"(,"reqId":"mq-nobody00")"));
  EXPECT_EQ(made.status, 200u) << made.body;
}

}  // namespace
}  // namespace rez
