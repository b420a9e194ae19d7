// The real program completes the projects folder's wiring at its start and
// logs each file it wrote; a restart over the person's edits writes nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace {

namespace kf = rez::kivd_fixture;

// The root-files entries of the log of one run over `home`, after it is healthy.
std::string run_and_read_log(const kf::Home& home) {
  // Port 0 lets the system pick a free port, so runs don't collide. The port really used is read
  // back from the info below.
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  kf::Child k(home, args, {{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}});
  std::optional<rez::json::Value> info;
  // The second run uses the same home, where info from the first may still be found. Waiting until
  // the pid is this child's keeps the test from calling a port that belonged to the earlier
  // process. The sleeps alone allow about ten seconds, 2000 times 5 ms.
  for (int i = 0; i < 2000; ++i) {
    info = kf::wait_info(home.data());
    if (info && info->find("pid") && info->find("pid")->as_uint() == static_cast<std::uint64_t>(k.pid())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!info || !kf::wait_healthy(kf::port_of(*info))) return "not healthy";
  // Asked over HTTP, so it has to come before the signal that ends the program.
  auto logs = kf::call(kf::port_of(*info), "GET", "/api/logs?scope=root-files");
  // Signalled and waited for before returning, so the caller can edit the files and start a second
  // program over the same home without the first one still running.
  k.signal(SIGINT);
  (void)k.wait();
  return logs ? logs->body : "no answer";
}

TEST(RootFilesOnKivd, WrittenAtTheFirstStartAndLoggedUnderTheirScope) {
  kf::Home home;
  const std::string root = home.root().string();
  std::filesystem::create_directories(home.root());
  const std::string first = run_and_read_log(home);
  EXPECT_NE(first.find("wrote " + root + "/.claude/settings.json"), std::string::npos) << first;
  EXPECT_NE(first.find("wrote " + root + "/.mcp.json"), std::string::npos) << first;
  const std::string settings = rez::testing::read_file(home.root() / ".claude/settings.json");
  const std::string mine = rez::testing::replace_all(settings, R"("enableAllProjectMcpServers": true)",
                                                     R"("enableAllProjectMcpServers": false)");
  // If the text to replace were not found, for instance after a change in spacing, the second run
  // would start from unedited settings and prove nothing about keeping a person's choice.
  ASSERT_NE(mine, settings);
  rez::testing::write_file(home.root() / ".claude/settings.json", mine);
  // An entry named "rez" that differs from the built-in one, so replacing or completing it would
  // show in the byte comparison at the end.
  const std::string own_mcp = "{\n  \"mcpServers\": {\n    \"rez\": {\n      \"command\": \"mine\"\n    }\n  }\n}\n";
  rez::testing::write_file(home.root() / ".mcp.json", own_mcp);
  const std::string second = run_and_read_log(home);
  EXPECT_EQ(second.find("wrote "), std::string::npos) << second;
  // The failure texts of the helper, "not healthy" and "no answer", hold no "wrote " either and
  // would pass the check above. The bracket shows that a JSON list really came back.
  EXPECT_NE(second.find("["), std::string::npos) << second;
  EXPECT_EQ(rez::testing::read_file(home.root() / ".claude/settings.json"), mine);
  EXPECT_EQ(rez::testing::read_file(home.root() / ".mcp.json"), own_mcp);
}

}  // namespace
