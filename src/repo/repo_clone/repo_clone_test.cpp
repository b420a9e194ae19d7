// The clone on real git: a bare repository served over git's plain HTTP
// transport from a loopback port, the address and destination refusals,
// and the failure sentence of a remote that is not there.
#include "repo/repo_clone/repo_clone.hpp"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::repo_clone {
namespace {

namespace fs = std::filesystem;

// Runs git in `cwd` and puts its stderr in the failure message. The ASSERT leaves only this
// helper; the calling test goes on.
void clone_test_git(std::vector<std::string> args, const fs::path& cwd) {
  launch::Command cmd("git", std::move(args));
  cmd.cwd = cwd;
  auto r = launch::run(cmd);
  ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error());
}

TEST(RepoClone, AddressesThatCouldReadAsSomethingElseAreRefused) {
  // The white-space rows split their literals after the escape because a hex escape takes in every
  // hex digit that follows, and the "b" of "b.git" is one. The row with C3 A9 decodes to 0xE9, a
  // letter, which shows that non-ASCII text as such is accepted.
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {{"https://example.com/a.git", true},
               {"http://example.com/a.git", true},
               {"git@example.com:org/a.git", true},
               {"git@example.com/org/a.git", false},
               {"ssh://git@example.com/a.git", false},
               {"--upload-pack=touch x", false},
               {"-https://example.com", false},
               {"https://example.com/a.git\n", false},
               {"https://example.com/a b.git", false},
               {"https://example.com/a\xC2\xA0" "b.git", false},
               {"https://example.com/a\xE3\x80\x80" "b.git", false},
               {"https://example.com/caf\xC3\xA9.git", true},
               {"", false},
               {"/tmp/local.git", false}};
  for (const auto& c : cases) EXPECT_EQ(looks_like_git_url(c.url), c.ok) << c.url;

  testing::TempDir t;
  auto refused = clone_into(t / "dest", "--upload-pack=touch x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "'--upload-pack=touch x' does not look like a git URL");
  EXPECT_FALSE(fs::exists(t / "dest")) << "nothing is written before the address passes";
  // A hidden file counts as content. The refusal comes before git runs, so this case needs no
  // network.
  testing::write_file(t / "full/.hidden", "x");
  auto full = clone_into(t / "full", "https://example.com/a.git");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, (t / "full").string() + " already has content");
}

TEST(RepoClone, ClonesARealRepositoryIntoAnEmptyFolderAndSaysWhyWhenItCannot) {
  REZ_NEED_PROGRAM("python3", "python3");
  testing::TempDir t;
  testing::write_file(t / "src/README.md", "# hello\n");
  clone_test_git({"init", "-q"}, t / "src");
  clone_test_git({"add", "."}, t / "src");
  // The identity is given on the command line, so the commit works on a machine with no git user
  // configured.
  clone_test_git({"-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-qm", "first"}, t / "src");
  clone_test_git({"clone", "-q", "--bare", "src", "served/app.git"}, t.path());
  // Writes the info files a client needs when the server only hands out static files, as
  // http.server does.
  clone_test_git({"update-server-info"}, t / "served/app.git");

  // Port 0 lets the system pick a free port. "-u" turns off buffering, so the line naming that
  // port reaches the pipe at once.
  launch::Command serve("python3", {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1"});
  serve.cwd = t / "served";
  serve.out = launch::Stdio::Pipe;
  serve.err = launch::Stdio::Null;
  auto server = launch::spawn_in_job_blocking(serve);  // its job guard stops it
  ASSERT_TRUE(server) << server.error();
  std::string line;
  // Reads one byte at a time up to the newline, polling before each, so a silent server fails the
  // test instead of blocking it.
  for (char c = 0; c != '\n';) {
    pollfd p{server->child.stdout_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000 * testing::kTimeScale), 1) << "the HTTP server did not start";
    ASSERT_EQ(::read(p.fd, &c, 1), 1);
    line.push_back(c);
  }
  // "Serving HTTP on 127.0.0.1 port N (…"
  const auto at = line.find(" port ");
  ASSERT_NE(at, std::string::npos) << line;
  // " port " is 6 characters long, so the number starts at at + 6 and runs to the next space:
  // "port 8123 (" gives "8123".
  const std::string port = line.substr(at + 6, line.find(' ', at + 6) - at - 6);
  const std::string url = "http://127.0.0.1:" + port + "/app.git";

  // An existing but empty folder is accepted; the nested case below starts with no parent folders
  // at all.
  fs::create_directories(t / "empty");
  ASSERT_TRUE(clone_into(t / "empty", url));
  EXPECT_EQ(testing::read_file(t / "empty/README.md"), "# hello\n");
  auto nested = clone_into(t / "a/b/c", url);
  ASSERT_TRUE(nested) << nested.error().message;
  EXPECT_TRUE(fs::exists(t / "a/b/c/.git"));

  // The server is up but has no such repository, so it is git itself that fails, and its failure
  // has to come back as the sentence.
  auto missing = clone_into(t / "missing", "http://127.0.0.1:" + port + "/nope.git");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("git clone failed: ")) << missing.error().message;
}

}  // namespace
}  // namespace rez::repo_clone
