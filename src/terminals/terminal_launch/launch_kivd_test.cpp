// POST /api/terminals naming a profile on the real program: the profile's
// program (the fake agent first on PATH as claude) starts in the project's
// folder with the tab's variables and the terminal credential; a profile,
// shell or resume id that cannot start is refused with its sentence and
// starts nothing.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "seats/seats/fake_agent.hpp"

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace json = rez::json;
namespace fs = std::filesystem;

TEST(ProfileLaunchOnKivd, AProfileStartsItsProgramAndRefusalsStartNothing) {
  rez::testing::TempDir d;
  const fs::path bin = fa::install(d / "fake");
  kf::Served s({{"PATH", fa::path_with(bin)}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  const fs::path H = s.home.env().at("HOME");

  struct Refusal {
    const char* name;
    std::string body, error;  // the sentence, or its beginning when it ends with "…"
  } refusals[] = {
      {"an unknown profile", R"({"profile":"nope"})", "no terminal profile 'nope'. Known: shell, …"},
      {"a shell this computer lacks", R"({"profile":"shell:nosuch"})",
       "'nosuch' is not a shell this computer has, so the 'shell:nosuch' terminal cannot open. Settings > Terminal > "
       "Shells lists the ones it has."},
      {"a resume id that is a command", R"j({"profile":"claude","resumeSessionId":"$(touch x)"})j",
       "resumeSessionId '$(touch x)' is not a valid session id"},
      {"an id with a slash", R"({"id":"a/b","profile":"shell"})", "invalid pty id: a/b"},
      {"a bad tab", R"({"profile":"shell","tabId":"a.b"})", "invalid tabId: a.b"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto a = s.call("POST", "/api/terminals", r.body);
    EXPECT_EQ(a.status, 400u) << a.body;
    const std::string error = kf::str(a.json(), "error");
    if (r.error.ends_with("…"))
      EXPECT_TRUE(error.starts_with(r.error.substr(0, r.error.size() - std::string("…").size()))) << error;
    else
      EXPECT_EQ(error, r.error);
  }
  EXPECT_TRUE(fa::starts(H).empty());

  auto opened = s.call("POST", "/api/terminals", R"({"id":"x1-claude","profile":"claude","projectId":"p1","tabId":"x1"})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  std::vector<json::Value> all;
  for (int i = 0; i < 200 && all.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    all = fa::starts(H);
  }
  ASSERT_EQ(all.size(), 1u) << opened.body;
  const auto& started = all[0];
  const auto& env = kf::member(started, "env");
  EXPECT_EQ(kf::str(env, "REZ_TAB_ID"), "x1");
  EXPECT_EQ(kf::str(env, "REZ_PROJECT_ID"), "p1");
  EXPECT_EQ(env.find("MACHINE_TOKEN"), nullptr);
  EXPECT_FALSE(kf::str(env, "REZ_API_TOKEN").empty());
  EXPECT_NE(kf::str(env, "REZ_API_TOKEN"), kf::kToken);
  const auto info = s.call("GET", "/api/terminals/x1-claude").json();
  const auto& t = kf::member(info, "terminal");
  EXPECT_EQ(kf::str(t, "profile"), "claude") << json::write(info);
  EXPECT_EQ(fs::path(kf::str(t, "cwd")).filename(), "p1") << json::write(info);
}
