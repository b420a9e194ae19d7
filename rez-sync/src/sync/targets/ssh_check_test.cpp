// A git target over ssh added to a projects root and checked through
// rezdev, against a real sshd on 127.0.0.1; a fake ssh first on PATH for the
// refused sign-in only.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"
#include "sync/gitremote/ssh_fixture.hpp"

namespace rez::sync::targets {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Wraps the text for the shell without escaping anything, so it must not contain a single quote
// itself.
std::string quote_ssh_check(const std::string& s) { return "'" + s + "'"; }

TEST(SshCheck, Rezdev) {
  testing_ssh::SshServer server;
  REZ_NEED_PROGRAM("sshd", "openssh-server");
  REZ_NEED(server.ok(), "a running sshd", "the Debian package openssh-server");
  testing::TempDir t;
  fs::create_directories(t / "place");
  const std::string who = server.user() + "@127.0.0.1";
  // The place's absolute path begins with a slash, so it can follow the port directly in the ssh
  // address. Values are pasted in unescaped and must need no JSON escaping.
  const std::string body = "{\"kind\":\"git\",\"name\":\"Box\",\"location\":\"ssh://" + who + ":" +
                           std::to_string(server.port()) + (t / "place").string() + "\",\"ssh\":{\"identityFile\":\"" +
                           server.key().string() + "\",\"knownHostsFile\":\"" + server.known_hosts().string() + "\"}}";
  auto added = testing::rezdev("sync target add " + (t / "ra").string(), body);
  ASSERT_EQ(added.code, 0) << added.err;
  // The id is made when the target is stored, so both checks below have to take it from this
  // answer.
  const std::string tid = json::parse(added.out)->as_object().find("id")->as_string();
  auto ok = testing::rezdev("sync ssh check " + (t / "ra").string() + " " + tid);
  ASSERT_EQ(ok.code, 0) << ok.err;
  // Compared as whole text: member order and the reported git version count too. The project list
  // is empty because the place was only just created.
  EXPECT_EQ(ok.out, "{\"reachable\":true,\"canWrite\":true,\"git\":\"2.39.5\",\"projects\":[],\"hint\":null,\"class\":null}\n");

  // A fake ssh that is refused: it says what a server without our key says.
  write_file(t / "fake/ssh", "#!/bin/sh\necho 'Permission denied (publickey).' >&2\nexit 255\n");
  // Without the execute bit the PATH search would pass over this file and find the real ssh.
  fs::permissions(t / "fake/ssh", fs::perms::owner_all);
  // The changed PATH holds for this one command. The old value stays behind the fake directory, so
  // git and the shell tools are still found.
  auto refused = testing::run_shell("PATH=" + quote_ssh_check((t / "fake").string()) + ":\"$PATH\" " +
                                    quote_ssh_check((testing::bin_dir() / "rezdev").string()) + " sync ssh check " +
                                    quote_ssh_check((t / "ra").string()) + " " + tid);
  // A refused sign-in is a finished check, not a failed command: the exit code stays 0 and the
  // refusal is told in the JSON, with the line from the fake ssh at the end of the hint.
  ASSERT_EQ(refused.code, 0) << refused.err;
  EXPECT_EQ(refused.out, "{\"reachable\":false,\"canWrite\":false,\"git\":null,\"projects\":null,\"hint\":\"ssh could not "
                         "sign in to " + who + " without a password. Copy this machine's key there once with "
                         "`ssh-copy-id " + who + "` (or choose the key file in the target's advanced settings), then "
                         "try again. ssh said: Permission denied (publickey).\",\"class\":\"auth\"}\n");
  // An unknown id, by contrast, ends in rezdev::fail and its message goes to the error output.
  EXPECT_EQ(testing::rezdev("sync ssh check " + (t / "ra").string() + " tgt_nothing").err, "no target tgt_nothing\n");
}

}  // namespace
}  // namespace rez::sync::targets
