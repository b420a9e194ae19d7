/*
 * Checks the environment rules on a fixed list of entries first, then the same rules and the
 * failure messages on real child processes. The second test needs `sh`, `env` and `sleep` on the
 * fresh search path, and it changes variables of the test process, which it removes again after
 * the run that needs them.
 */
#include "ui/harness_server/runner.hpp"

#include <gtest/gtest.h>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "files/agent_cli/agent_cli.hpp"

namespace rez::harness_server {
namespace {

TEST(HarnessCommands, TheEnvironmentKeepsOnlyItsNames) {
  // The search path given is dropped whatever its case: the child gets the
  // fresh one.
  auto env = check_environment({"PATH=/bin", "FOO=1", "MACHINE_TOKEN=t", "REZ_API_TOKEN=x", "npm_config_registry=r",
                                "PNPM_HOME=/p", "Path=/x", "HOME=/h"},
                               {{"CI", "0"}, {"LIB_ROOT", "/l"}});
  // The order is part of the check: kept entries in the order given, then the fresh PATH, then
  // `extra`, then the two fixed settings. CI therefore appears twice, since the list is not
  // cleared of duplicates.
  EnvPairs want{{"npm_config_registry", "r"}, {"PNPM_HOME", "/p"}, {"HOME", "/h"}, {"PATH", agent_cli::fresh_path()},
                {"CI", "0"},      {"LIB_ROOT", "/l"},          {"CI", "1"},         {"npm_config_ignore_scripts", "true"}};
  EXPECT_EQ(env, want);
  env::set_process("REZ_HARNESS_NO_SCOPE", "");
  EXPECT_TRUE(scoped_command("x").empty());
  env::unset_process("REZ_HARNESS_NO_SCOPE");
}

TEST(HarnessCommands, ARealChildSeesTheCleanedEnvironmentAndFailsInWords) {
  testing::TempDir dir;
  // Set in this process because run_check_command reads the real process environment, not a list
  // handed to it.
  env::set_process("MACHINE_TOKEN", "secret-machine");
  env::set_process("HARNESS_TEST_FOO", "foo");
  std::string out;
  auto ok = run_check_command({"sh", "-c", "env; echo last"}, dir.path(), {{"LIB_ROOT", "/l"}}, 10,
                              [&](std::string_view s) { out += s; });
  env::unset_process("MACHINE_TOKEN");
  env::unset_process("HARNESS_TEST_FOO");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(out.find("secret-machine"), std::string::npos);
  EXPECT_EQ(out.find("HARNESS_TEST_FOO"), std::string::npos);
  EXPECT_NE(out.find("LIB_ROOT=/l"), std::string::npos);
  EXPECT_NE(out.find("npm_config_ignore_scripts=true"), std::string::npos);
  // The last line arrives right before the exit, so this also shows that output still in the pipe
  // when the child ends is collected.
  EXPECT_TRUE(out.ends_with("last\n"));

  // A program on no folder of the child's search path is never started.
  auto missing = run_check_command({"no-such-program-here", "x"}, dir.path(), {}, 10, [](std::string_view) {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "cannot start `no-such-program-here`: `no-such-program-here` was not found on this computer's PATH, so it "
            "cannot be started. Install it (or add its folder to the PATH), then try again.");
  auto nothing = run_check_command({}, dir.path(), {}, 10, [](std::string_view) {});
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().message, "cannot start ``: there is no command to run");

  auto code = run_check_command({"sh", "-c", "exit 3"}, dir.path(), {}, 10, [](std::string_view) {});
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().message, "`sh -c exit 3` exited with 3");
  // The child would sleep for 30 seconds, so the limit of one second must stop it. 1 / 60 is 0 in
  // whole minutes, hence the wording expected below.
  auto slow = run_check_command({"sleep", "30"}, dir.path(), {}, 1, [](std::string_view) {});
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message, "`sleep 30` took longer than 0 minutes and was stopped");
}

}  // namespace
}  // namespace rez::harness_server
