/*
 * Exercises worktree matching, file content records, address parsing and the ways git is run. The
 * matching, content and address cases compare plain values; the runner cases start real processes
 * in temporary folders and check both the output and the exact error sentences. Those cases need
 * git and sh on the PATH, and the deadline cases each wait about a second. The credential source
 * is shared by the process, so the test that sets it also clears it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "repo/git/file_at_ref.hpp"
#include "repo/git/runner.hpp"
#include "repo/git/worktree.hpp"

namespace rez::git {
namespace {

// Text first (white space, the other separator), then the canonical folder
// (a link to a worktree, a trailing separator); a missing folder that no text
// matches is none.
TEST(MatchWorktree, TextThenCanonicalFolder) {
  testing::TempDir tmp;
  const auto main_dir = tmp.path() / "main";
  const auto side = tmp.path() / "side";
  std::filesystem::create_directories(main_dir);
  std::filesystem::create_directories(side);
  std::filesystem::create_directory_symlink(side, tmp.path() / "via");
  std::vector<Worktree> listed(3);
  listed[0].path = main_dir.string();
  // This folder is never created, so it has no canonical form and only the text comparison can
  // find it at index 1.
  listed[1].path = (tmp.path() / "gone").string();
  listed[2].path = side.string();
  // The same path with every slash turned round; on a system where a backslash is an ordinary
  // character it names no existing folder, so the match has to come from the text.
  std::string backslashed = side.string();
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  const struct {
    std::string asked;
    std::optional<std::size_t> index;
  } cases[] = {
      {main_dir.string(), 0},
      {"  " + side.string() + "\t", 2},
      {backslashed, 2},
      {(tmp.path() / "gone").string(), 1},
      {(tmp.path() / "via").string(), 2},
      {side.string() + "/", 2},
      {(tmp.path() / "side" / ".." / "main").string(), 0},
      {(tmp.path() / "nowhere").string(), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = match_worktree(listed, c.asked);
    // Presence is compared first and ends the test on a mismatch, so the index below is read only
    // when both sides have one.
    ASSERT_EQ(found.has_value(), c.index.has_value()) << c.asked;
    if (found) EXPECT_EQ(found->index, *c.index) << c.asked;
  }
}

TEST(FileAtRef, TextBinaryAndCuts) {
  auto empty = FileAtRef::from_bytes("a", "main", "");
  // An empty file is text: its content is present and empty, not null, and its size is a known 0.
  EXPECT_EQ(empty, (FileAtRef{"a", "main", "", false, false, 0}));

  // The NUL sits on the last byte that is searched; the second string puts it one byte further,
  // where it no longer counts.
  std::string at8191(9000, 'x');
  at8191[8191] = '\0';
  auto bin = FileAtRef::from_bytes("b", "main", at8191);
  EXPECT_TRUE(bin.binary);
  EXPECT_FALSE(bin.content.has_value());
  EXPECT_EQ(bin.size, 9000u);
  std::string at8192(9000, 'x');
  at8192[8192] = '\0';
  EXPECT_FALSE(FileAtRef::from_bytes("b", "main", at8192).binary);

  // 300,000 bytes whose byte 262,144 falls inside a three-byte character.
  std::string big(262143, 'a');
  while (big.size() < 300000) big += "\xE2\x82\xAC";
  // The limit keeps 262,143 letters and the first byte of the next character. That lone byte
  // decodes to a replacement character, which is stripped, so only the letters remain while size
  // still reports all 300,000 bytes.
  auto cut = FileAtRef::from_bytes("c", "main", big);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(*cut.content, std::string(262143, 'a'));
  EXPECT_EQ(cut.size, big.size());

  // 0xFF never occurs in valid UTF-8. Its replacement character stays, because stripping happens
  // only when the input is longer than the limit.
  auto bad = FileAtRef::from_bytes("d", "main", "ok\xFFok");
  EXPECT_EQ(*bad.content, "ok\xEF\xBF\xBDok");
  EXPECT_FALSE(bad.truncated);
}

TEST(FileAtRef, PartialAndSizeOnly) {
  auto part = FileAtRef::from_partial_bytes("p", "v1", "abc", 10, true);
  EXPECT_TRUE(part.truncated);
  EXPECT_EQ(part.size, 10u);
  EXPECT_EQ(*part.content, "abc");
  // The explicit length 3 keeps the NUL in the string; built from the literal alone it would end
  // after "a" and count as text.
  auto bin = FileAtRef::from_partial_bytes("p", "v1", std::string("a\0b", 3), 10, true);
  EXPECT_FALSE(bin.truncated);
  EXPECT_EQ(bin.size, 10u);
  // With size_known false the announced 10 is ignored, and the three bytes count as the whole
  // file.
  EXPECT_FALSE(FileAtRef::from_partial_bytes("p", "v1", "abc", 10, false).truncated);
  auto none = FileAtRef::size_only("p", "v1", std::nullopt);
  EXPECT_EQ(json::write(none.to_json()),
            R"({"path":"p","ref":"v1","content":null,"binary":false,"truncated":true,"size":null})");
}

TEST(GitRunner, HostsOfRepositoryAddresses) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;  // null: refused
  } cases[] = {
      {"https://GitHub.com/a/b.git", "https", "github.com"},
      {"https://tok@github.com:443/a/b", "https", "github.com"},
      {"ssh://git@[::1]:22/r", "ssh", "[::1]"},
      {"git@gitlab.com:a/b.git", "ssh", "gitlab.com"},
      {"file:///srv/repo", "file", ""},
      {"https:///a", nullptr, nullptr},
      {"/srv/repo", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto h = url_host(c.url);
    // A null host expects a refusal, while the empty host of the file address is a valid answer.
    // That is why the table uses null and not "" for refused addresses.
    if (!c.host) {
      EXPECT_FALSE(h) << c.url;
      continue;
    }
    ASSERT_TRUE(h) << c.url;
    EXPECT_EQ(h->scheme, c.scheme);
    EXPECT_EQ(h->host, c.host);
  }
  // Git would read an address that starts with dashes as an option, so preparing the command has
  // to fail.
  EXPECT_FALSE(prepare_noninteractive(launch::Command("git", {"clone"}), "--upload-pack=x"));
}

// The fixed pairs first, then the source's for the repository, then the
// caller's; a source that cannot give its pairs is the answer.
TEST(GitRunner, TheEnvironmentThatNeverAsks) {
  const EnvPairs fixed{{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_SSH_COMMAND", "ssh -oBatchMode=yes"}};
  EXPECT_EQ(noninteractive_env("/r", nullptr), fixed);
  std::filesystem::path asked;
  auto env = noninteractive_env(
      "/r",
      [&](const std::filesystem::path& repo) -> Result<EnvPairs> {
        asked = repo;
        // GIT_TERMINAL_PROMPT is repeated on purpose: the expected list below holds both pairs,
        // which shows that the parts are joined in order and duplicates are not merged.
        return EnvPairs{{"GIT_CONFIG_COUNT", "1"}, {"GIT_TERMINAL_PROMPT", "1"}};
      },
      {{"LC_ALL", "C"}});
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_EQ(asked, "/r");
  EXPECT_EQ(*env, (EnvPairs{fixed[0], fixed[1], {"GIT_CONFIG_COUNT", "1"}, {"GIT_TERMINAL_PROMPT", "1"}, {"LC_ALL", "C"}}));
  // The caller's pairs are given here too, yet the result is the source's error and not a partial
  // environment.
  auto refused = noninteractive_env(
      "/r", [](const std::filesystem::path&) -> Result<EnvPairs> { return fail("no access"); },
      {{"LC_ALL", "C"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no access");
  // A clone asks nobody either.
  auto clone = prepare_noninteractive(launch::Command("git", {"clone"}), "git@example.com:a/b.git");
  ASSERT_TRUE(clone) << clone.error();
  EXPECT_NE(std::find(clone->env.begin(), clone->env.end(), std::make_pair(std::string("GIT_SSH_COMMAND"),
                                                                            std::optional<std::string>("ssh -oBatchMode=yes"))),
            clone->env.end());
}

TEST(GitRunner, CloneWithoutPromptsUnderADeadline) {
  rez::testing::TempDir dir;
  const auto src = dir / "src";
  ASSERT_TRUE(proc::run_with_deadline(launch::Command("git", {"init", "-q", src.string()}), 30, "git init"));
  // Two settings are returned so that numbering shows: the entries count from 0, so rez.test is
  // entry 1 and its value is the scheme "file" of the address.
  set_credential_config([](std::string_view scheme, std::string_view) {
    return std::vector<std::string>{"credential.helper=", std::string("rez.test=") + std::string(scheme)};
  });
  auto cmd = prepare_noninteractive(
      launch::Command("git", {"clone", "-q", "--", "file://" + src.string(), (dir / "dst").string()}),
      "file://" + src.string());
  // Cleared before the first assertion on the result, because a failing ASSERT leaves the test at
  // once and would keep this source in place for later tests.
  set_credential_config(nullptr);
  ASSERT_TRUE(cmd) << cmd.error();
  // The settings travel in the environment, not the argument list.
  EXPECT_EQ(cmd->args[0], "clone");
  const std::pair<std::string, std::optional<std::string>> key{"GIT_CONFIG_KEY_1", "rez.test"}, value{
                                                                   "GIT_CONFIG_VALUE_1", "file"};
  EXPECT_NE(std::find(cmd->env.begin(), cmd->env.end(), key), cmd->env.end());
  EXPECT_NE(std::find(cmd->env.begin(), cmd->env.end(), value), cmd->env.end());
  auto out = proc::run_with_deadline(*cmd, 30, "git clone");
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(std::filesystem::exists(dir / "dst/.git"));

  // The spaces and the newline around the message on stderr are expected to be trimmed from the
  // error.
  auto failed = proc::run_with_deadline(launch::Command("sh", {"-c", "echo ' nope ' >&2; exit 2"}), 30, "git clone");
  EXPECT_EQ(failed.error(), "git clone failed: nope");
  auto slow = proc::run_with_deadline(launch::Command("sh", {"-c", "sleep 10"}), 1, "git fetch");
  EXPECT_EQ(slow.error(), "git fetch exceeded its 1s deadline and was stopped");
  auto missing = proc::run_with_deadline(launch::Command("/nonexistent/git", {}), 1, "git");
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix; the rest of the message comes from the system and is
  // not fixed.
  EXPECT_EQ(missing.error().rfind("run git: ", 0), 0u) << missing.error();
}

// A git under a limit of its own: its output, and the sentence of a
// subcommand that runs past the limit (named past the -c settings).
TEST(GitRunner, RunForGivesUpAtItsLimit) {
  rez::testing::TempDir dir;
  // The branch name is set on the command line so that the result does not depend on the git
  // configuration of the machine.
  auto made = run_for(dir.path(), {"-c", "init.defaultBranch=main", "init", "-q"}, std::chrono::seconds(30));
  ASSERT_TRUE(made && made->success);
  // symbolic-ref reads the name HEAD points to, so it works before the first commit exists.
  auto branch = run_for(dir.path(), {"symbolic-ref", "--short", "HEAD"}, std::chrono::seconds(30));
  ASSERT_TRUE(branch);
  EXPECT_EQ(branch->out, "main\n");
  // An alias that starts with "!" runs as a shell command, which gives a git subcommand that
  // outlasts the one-second limit.
  auto slow = run_for(dir.path(), {"-c", "alias.nap=!sleep 10", "nap"}, std::chrono::seconds(1));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "git nap gave up after 1s");
}

// The git runner of the deployment set-up and the health report, over a
// real repository.
TEST(DeployCicd, GitInAFolder) {
  testing::TempDir dir;
  auto init = run_in(dir.path(), {"init", "-q", "-b", "main"});
  ASSERT_TRUE(init) << init.error().message;
  EXPECT_TRUE(init->success);
  auto head = run_in(dir.path(), {"rev-parse", "--is-inside-work-tree"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->out, "true\n");
  auto bad = run_in(dir.path(), {"rev-parse", "--verify", "nope^{commit}"});
  // A result is present whenever git ran, whatever its exit status; an error is kept for a git
  // that could not be started, as in the last case.
  ASSERT_TRUE(bad) << "git's own failure is an answer";
  EXPECT_FALSE(bad->success);
  EXPECT_FALSE(bad->err.empty());
  // The folder "empty" is never created, so no git can be found through PATH. This comes last
  // because the calls above need the real one.
  testing::ScopedEnv path("PATH", (dir / "empty").string());
  auto missing = run_in(dir.path(), {"status", "--short"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("could not run git: ")) << missing.error().message;
}

}  // namespace
}  // namespace rez::git
