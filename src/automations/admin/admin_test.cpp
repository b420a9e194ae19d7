// The integrations' report in a home of its own, and a set-up run as a real
// child: its output lines as progress, its end recorded, one at a time.
#include <gtest/gtest.h>

#include "automations/admin/admin.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

namespace {

namespace a = rez::admin;
namespace json = rez::json;
using rez::testing::ScopedEnv;
using rez::testing::TempDir;

// Finds an entry by its id, so the checks don't depend on the array's order. The reference points
// into the report it was given; an unknown id gives a static null value instead, which outlives
// the call.
const json::Value& integration(const json::Value& report, const std::string& id) {
  for (const auto& e : report.find("integrations")->as_array())
    if (e.find("id")->as_string() == id) return e;
  static const json::Value none;
  return none;
}

TEST(AdminReport, EachIntegrationSaysItsStateAndFix) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  // Without this, a key set in the developer's own environment could change the report.
  ScopedEnv gemini("GEMINI_API_KEY", std::nullopt);
  ScopedEnv attach("REZ_N8N_MANAGED", "0");
  // Empty files are enough here, because the report goes by what exists. An interpreter with an
  // empty voices folder is the half-installed case: health is "attention", and the fix names the
  // script.
  rez::testing::write_file(home / ".local/share/rez-tts/bin/python", "");
  std::filesystem::create_directories(home / ".local/share/rez-tts/voices");
  auto report = a::integration_report(std::nullopt, false);
  std::vector<std::string> ids;
  for (const auto& e : report.find("integrations")->as_array()) ids.push_back(e.find("id")->as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"voice", "stt", "gemini", "notebooklm", "automation"}));
  const auto& voice = integration(report, "voice");
  EXPECT_EQ(voice.find("health")->as_string(), "attention");
  EXPECT_EQ(voice.find("fix")->as_string(), "tools/tts/setup.sh");
  EXPECT_EQ(voice.find("runnable")->as_string(), "voice");
  EXPECT_EQ(integration(report, "automation").find("health")->as_string(), "ready") << "attach mode needs no n8n here";
  EXPECT_EQ(integration(report, "stt").find("runnable"), nullptr);
  EXPECT_EQ(integration(report, "notebooklm").find("detail")->as_string(), "Not installed.");

  // The voice's name is the file name without ".onnx", so this one file turns the detail into "1
  // voice(s): en_GB-alba".
  rez::testing::write_file(home / ".local/share/rez-tts/voices/en_GB-alba.onnx", "");
  rez::testing::write_file(home / ".local/share/rez-podcast/bin/notebooklm", "");
  rez::testing::write_file(home / ".notebooklm/profiles/default/master_token.json", "");
  // The assignment replaces the tree that `voice` refers to, so each entry is looked up afresh
  // from here on.
  report = a::integration_report(std::nullopt, false);
  EXPECT_EQ(integration(report, "voice").find("detail")->as_string(), "Piper, 1 voice(s): en_GB-alba");
  EXPECT_EQ(integration(report, "notebooklm").find("health")->as_string(), "attention")
      << "the master token counts only after a sign-in";
  {
    ScopedEnv managed("REZ_N8N_MANAGED", std::nullopt);
    // With attach mode off the engine has to be on this machine. The path names nothing, so the
    // report offers the set-up as runnable.
    ScopedEnv bin("REZ_N8N_BIN", (home / "no-n8n").string());
    report = a::integration_report(std::nullopt, false);
    EXPECT_EQ(integration(report, "automation").find("runnable")->as_string(), "automation");
  }
}

TEST(AdminSetup, ARunShowsItsOutputAndEndsOneAtATime) {
  TempDir tools;
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv dir("REZ_TOOLS_DIR", tools.path().string());
  // Targets are matched exactly: "Voice" is refused although "voice" is known.
  auto unknown = a::start_setup("Voice");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "'Voice' is not something this app can set up. Known: voice, notebooklm, automation");
  // The target is known, but the tools folder is still empty, so the refusal names the script's
  // full path.
  auto missing = a::start_setup("voice");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, (tools / "tts/setup.sh").string() + " is missing");

  // The script writes to both output streams, then sleeps 0.3 s so that the second start below
  // still finds it running.
  rez::testing::write_file(tools / "automation/setup.sh",
                           "echo installing\necho '  half way  ' >&2\nsleep 0.3\n");
  ASSERT_TRUE(a::start_setup("automation"));
  auto again = a::start_setup("automation");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "a setup is already running");
  EXPECT_TRUE(a::setup_progress().find("running")->as_bool());
  // The child ends on its own time, so its final record may be read only after this wait.
  ASSERT_TRUE(a::wait_setup_idle(std::chrono::seconds(20)));
  EXPECT_EQ(json::write(a::setup_progress()),
            R"({"target":"automation","running":false,"step":"done","error":null,"finished":true})");

  // A run that ended leaves room for the next one. Exit status 3 becomes step "fail" with the
  // number in the sentence.
  rez::testing::write_file(tools / "automation/setup.sh", "echo nope\nexit 3\n");
  ASSERT_TRUE(a::start_setup("automation"));
  ASSERT_TRUE(a::wait_setup_idle(std::chrono::seconds(20)));
  EXPECT_EQ(a::setup_progress().find("step")->as_string(), "fail");
  EXPECT_EQ(a::setup_progress().find("error")->as_string(), "setup exited with status 3");
}

}  // namespace
