// The adapter over a rez-roror program, against the stand-in program the
// deployment tests use: each operation's arguments, progress lines as they
// come, answers, and the sentences of a runtime that is missing or fails.
#include "providers/roror/roror.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

namespace rez::roror {
namespace {

namespace fs = std::filesystem;

fs::path roror_fake_program() { return testing::source_dir() / "src/providers/deployments/testdata/fake-rez-roror"; }

TEST(RororProgram, OperationsSpeakTheArgumentLists) {
  testing::TempDir t;
  testing::ScopedEnv dir("FAKE_ROROR_DIR", (t / "state").string());
  testing::ScopedEnv ms("FAKE_ROROR_DEPLOY_MS", "300");
  fs::create_directories(t / "src");
  auto rt = program_runtime(roror_fake_program());
  // The star unwraps the Result, so this checks that the optional is empty, not that the call
  // failed.
  EXPECT_FALSE(*rt->app_status("shop"));
  std::vector<std::string> progress;
  // The sink runs on this thread inside deploy(), so the vector needs no lock and is complete once
  // the call returns.
  auto deployed = rt->deploy("shop", {t / "src", false}, [&](std::string l) { progress.push_back(std::move(l)); });
  ASSERT_TRUE(deployed) << deployed.error().message;
  EXPECT_EQ(json::write(*deployed->find("version")), "1");
  ASSERT_EQ(progress.size(), 4u);  // three steps of 100 ms, then the build line
  EXPECT_EQ(progress.back(), "built shop");
  auto status = rt->app_status("shop");
  // Two layers to check: the run succeeded, and it found the app.
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((**status).find("project")->as_string(), (t / "src").string());
  EXPECT_TRUE(rt->control("shop", ControlAction::Stop));
  EXPECT_EQ(*rt->logs("shop", true, 2), (std::vector<std::string>{"build line 1", "build line 2"}));
  auto refused = rt->expose("shop", {"quick", false, std::nullopt, std::string("30m")});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->refused);
  auto shared = rt->expose("shop", {"quick", true, std::nullopt, std::string("30m")});
  ASSERT_TRUE(shared);
  EXPECT_FALSE(shared->refused);
  EXPECT_EQ(shared->value.find("mode")->as_string(), "quick");
  EXPECT_EQ(json::write(*rt->unexpose("shop", std::nullopt)->find("removed")), "1");
  EXPECT_EQ(rt->roror_status(true)->find("latest")->as_string(), "0.9.1");
  const std::string calls = testing::read_file(t / "state/calls.log");
  // The closing bracket right after the folder shows that no --take-over was passed.
  EXPECT_NE(calls.find(R"(["app", "deploy", "shop", "--source", ")" + (t / "src").string() + R"("])"), std::string::npos)
      << calls;
  // --ttl directly after --yes shows that an unset hostname adds no argument at all.
  EXPECT_NE(calls.find(R"(["app", "expose", "shop", "--mode", "quick", "--yes", "--ttl", "30m"])"), std::string::npos)
      << calls;
  EXPECT_NE(calls.find(R"(["app", "logs", "shop", "--lines", "2", "--build"])"), std::string::npos) << calls;

  // A failing run's sentence is its answer's error; an app it does not know
  // is its own sentence too.
  testing::ScopedEnv failing("FAKE_ROROR_FAIL", "deploy");
  // The same deploy succeeded above, so only the variable set just now makes this one fail.
  auto failed = rt->deploy("shop", {t / "src", false}, [](std::string) {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the health check of shop failed");
  EXPECT_EQ(rt->logs("cart", false, 5).error().message, "'cart' is not deployed on this machine");
}

TEST(RororProgram, TheOpenerSaysWhyThereIsNoRuntime) {
  testing::TempDir t;
  // The bin folder is never created, so a rez-roror installed on the machine running the test
  // cannot be found through PATH.
  testing::ScopedEnv path("PATH", (t / "bin").string());
  {
    // nullopt leaves the variable unset for this block, which sends the lookup to PATH.
    testing::ScopedEnv bin("REZ_ROROR_BIN", std::nullopt);
    auto none = unsupported();
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message.find("rez-roror is not installed"), std::string::npos);
  }
  {
    // A named program that is missing opens with the same words as the PATH case, so only that
    // shared start is compared.
    testing::ScopedEnv bin("REZ_ROROR_BIN", (t / "missing").string());
    EXPECT_NE(unsupported().error().message.find("rez-roror is not installed"), std::string::npos);
  }
  testing::write_file(t / "plain", "not a program");
  ::chmod((t / "plain").c_str(), 0644);
  testing::ScopedEnv bin("REZ_ROROR_BIN", (t / "plain").string());
  // The file exists but mode 0644 has no execute bit, so it passes the existence test and fails
  // the access() one.
  EXPECT_EQ(unsupported().error().message, (t / "plain").string() + " is not an executable file");
}

}  // namespace
}  // namespace rez::roror
