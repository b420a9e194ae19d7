// A remote call over ssh never waits for a person: against a real sshd on
// 127.0.0.1 whose host key nobody has accepted, with an ssh-askpass that
// would answer (and logs that it was asked) forced on, the runner's fetch
// fails at once and nothing was asked; the same ssh without batch mode does
// ask, so the check would see a prompt.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "base/testing/need.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "repo/git/run.hpp"
#include "repo/git/sync.hpp"
#include "sync/gitremote/ssh_fixture.hpp"

namespace rez::git {
namespace {

namespace fs = std::filesystem;

TEST(GitSshBatchMode, AnUnknownHostKeyFailsWithoutAsking) {
  REZ_NEED_PROGRAM("sshd", "openssh-server");
  sync::testing_ssh::SshServer server;
  REZ_NEED(server.ok(), "a running sshd", "the Debian package openssh-server");
  testing::TempDir dir;
  const fs::path asked = dir / "asked";
  testing::write_file(dir / "askpass", "#!/bin/sh\necho \"$1\" >> '" + asked.string() + "'\necho yes\n");
  ::chmod((dir / "askpass").c_str(), 0755);
  fs::create_directories(dir / "home/.ssh");
  testing::ScopedEnv home("HOME", (dir / "home").string());
  testing::ScopedEnv askpass("SSH_ASKPASS", (dir / "askpass").string());
  testing::ScopedEnv require("SSH_ASKPASS_REQUIRE", "force");
  testing::ScopedEnv display("DISPLAY", ":0");

  const fs::path repo = dir / "r";
  fs::create_directories(repo);
  ASSERT_TRUE(output(repo, {"init", "-q", "-b", "main"}));
  const std::string url = "ssh://" + server.user() + "@127.0.0.1:" + std::to_string(server.port()) + "/srv/none.git";
  ASSERT_TRUE(output(repo, {"remote", "add", "origin", url}));

  const auto started = std::chrono::steady_clock::now();
  auto fetched = sync_remote(repo, "fetch", std::nullopt, std::nullopt, true);
  ASSERT_FALSE(fetched);
  EXPECT_NE(fetched.error().message.find("Host key verification failed"), std::string::npos) << fetched.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(asked));

  // The control: ssh as a person's git would start it asks the askpass.
  auto asking = testing::run_shell("ssh -o StrictHostKeyChecking=ask -o UserKnownHostsFile=" +
                                   (dir / "home/.ssh/known_hosts").string() + " -p " + std::to_string(server.port()) +
                                   " " + server.user() + "@127.0.0.1 true < /dev/null");
  ASSERT_TRUE(fs::exists(asked)) << asking.out << asking.err;
  EXPECT_NE(testing::read_file(asked).find("authenticity"), std::string::npos) << testing::read_file(asked);
}

}  // namespace
}  // namespace rez::git
