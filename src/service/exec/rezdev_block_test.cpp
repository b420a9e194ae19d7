// rezdev block run and rezdev keychain, run as real child processes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace {

// A code of -1 means the child did not exit normally, for instance because a signal ended it.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the built tool through the system's shell, with its three streams in files of a temporary
// folder. env and args are pasted in unquoted, so the shell splits them into words; env may be
// assignments or a whole env command.
Outcome rezdev(const std::string& args, const std::string& input, const std::string& env = "") {
  rez::testing::TempDir dir;
  rez::testing::write_file(dir / "in", input);
  const auto bin = rez::testing::bin_dir() / "rezdev";
  const std::string cmd = env + " '" + bin.string() + "' " + args + " <'" + (dir / "in").string() + "' >'" +
                          (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
  const int status = std::system(cmd.c_str());
  Outcome r;
  // system answers a wait status, not an exit code: an exit with 1 typically arrives as 256.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = rez::testing::read_file(dir / "out");
  r.err = rez::testing::read_file(dir / "err");
  return r;
}

TEST(RezdevBlock, RunsABlockAndRefusesBadOnes) {
  auto ran = rezdev("block run", R"({"run":"echo hi; exit 3","skipIf":"false","cwd":"sub","timeoutMs":5000})");
  // The tool exits with 0 although the block exits with 3; the block's own code is in the printed
  // record.
  ASSERT_EQ(ran.code, 0) << ran.err;
  auto v = rez::json::parse(ran.out);
  ASSERT_TRUE(v) << ran.out;
  EXPECT_EQ(v->find("state")->as_string(), "failed");
  EXPECT_EQ(v->find("exitCode")->as_uint(), 3u);
  EXPECT_EQ(v->find("output")->as_string(), "hi\n");
  EXPECT_EQ(v->find("verdict")->as_string(), "fail");

  auto escape = rezdev("block run", R"({"run":"true","cwd":"../.."})");
  EXPECT_EQ(escape.code, 1);
  EXPECT_EQ(escape.err, "the block's `cwd` must name a folder inside the project: ../..\n");
  EXPECT_EQ(rezdev("block run", R"({"run":""})").code, 1);
}

// A block's PATH holds the user's tool folders even when the service was
// started with a bare one; a tool there is found by name.
TEST(RezdevBlock, TheBlockFindsTheUsersTools) {
  rez::testing::TempDir home;
  const auto tools = home / ".local/bin";
  rez::testing::write_file(tools / "mytool", "#!/bin/sh\necho tool ran\n");
  // Without the execute bit, the shell could not run the file when it finds it by name.
  std::filesystem::permissions(tools / "mytool", std::filesystem::perms::owner_all);
  // env -i drops everything inherited. The tools folder is not in this PATH, so it has to be
  // derived from HOME.
  const std::string env = "env -i HOME='" + home.path().string() + "' PATH=/usr/bin:/bin";
  auto ran = rezdev("block run", R"({"run":"echo \"$PATH\"; mytool"})", env);
  ASSERT_EQ(ran.code, 0) << ran.err;
  auto v = rez::json::parse(ran.out);
  ASSERT_TRUE(v) << ran.out;
  const std::string output = v->find("output")->as_string();
  EXPECT_NE(output.find(tools.string()), std::string::npos) << output;
  EXPECT_TRUE(output.starts_with("/usr/bin:/bin:")) << "the service's own PATH first: " << output;
  EXPECT_NE(output.find("tool ran"), std::string::npos) << output;
}

TEST(RezdevKeychain, WithoutASessionAnswersTheSentence) {
  // Both usual ways to a session bus are closed: the address variable is removed, and the runtime
  // folder that would hold the default socket does not exist.
  auto r = rezdev("keychain get app.mossgate.rez session", "",
                  "env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR=/nonexistent");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "This session has no system keyring to ask: no D-Bus session, no Secret Service on it, or a Secret "
            "Service with no default keyring.\n");
  EXPECT_EQ(rezdev("keychain get onlyone", "").code, 1);
}

}  // namespace
