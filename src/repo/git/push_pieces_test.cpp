// Pushing in pieces over real repositories and bare remotes in temporary
// folders; the remote's transport for the failure cases is a real git
// receive-pack behind an ssh stand-in on the access pairs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <random>

#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"
#include "repo/git/push_pieces.hpp"

namespace rez::repo_push {
namespace {

namespace fs = std::filesystem;

// Sets an identity on the command line so that commits work on a machine with no git
// configuration. A failing run marks the test failed but lets it go on, with git's text as the
// result, or an empty string when git did not run at all.
std::string pg(const fs::path& repo, std::vector<std::string> args) {
  std::vector<std::string> all{"-c", "user.name=Ann", "-c", "user.email=ann@x"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = git::output_with(repo, all, git::kActionLimit);
  EXPECT_TRUE(r && r->ok) << (r ? r->text : r.error().message);
  return r ? std::string(text::trim(r->text)) : std::string();
}

// Bytes that do not compress, so their packed size is about their length.
std::string noise(std::size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on every run. Files within one repository use differing
  // seeds, since git stores equal content once and the pushes would shrink.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// A working repository and the bare one it has as origin. tmp is declared first because work and
// bare are built from it, and members are initialised in declaration order.
struct Pair {
  testing::TempDir tmp;
  fs::path work = tmp / "work";
  fs::path bare = tmp / "remote.git";
  Pair() {
    fs::create_directories(work);
    pg(work, {"init", "-q", "-b", "main"});
    fs::create_directories(bare);
    pg(bare, {"init", "-q", "--bare"});
    pg(work, {"remote", "add", "origin", bare.string()});
  }
  // One file per commit, so the history is a straight line whose step sizes a test sets through
  // body.
  void commit_file(const std::string& name, const std::string& body, const std::string& msg) {
    testing::write_file(work / name, body);
    pg(work, {"add", "--", name});
    pg(work, {"commit", "-qm", msg});
  }
  // Empty when the branch is not there, which is how the tests see that nothing was sent.
  std::string remote_head(const std::string& branch = "main") {
    auto r = git::output(bare, {"rev-parse", "-q", "--verify", "refs/heads/" + branch});
    return r && r->ok ? std::string(text::trim(r->text)) : std::string();
  }
};

// An access callable that counts how often it is asked.
struct Counted {
  // Shared, so the copy inside the std::function counts into the same number the test reads, and
  // the count outlives a temporary Counted.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  git::EnvPairs pairs;
  Access fn() const {
    // pairs is copied when fn() is called, so a test has to fill it before that.
    return [c = calls, p = pairs]() -> Result<git::EnvPairs> {
      ++*c;
      return p;
    };
  }
};

TEST(PushPieces, BranchWithoutCommitsFailsBeforeAnyRemoteRun) {
  Pair p;
  Counted access;
  auto out = push_in_pieces(p.work, "origin", "main", true, access.fn());
  EXPECT_EQ(out.kind, OutcomeKind::Failed);
  EXPECT_EQ(out.text, "'main' has no commits yet \u2014 commit something before syncing");
  // Zero requests show that the local check comes ahead of the credential and of ls-remote.
  EXPECT_EQ(*access.calls, 0);
}

TEST(PushPieces, AccessFailureIsTheOutcome) {
  Pair p;
  p.commit_file("a.txt", "a\n", "one");
  auto out = push_in_pieces(p.work, "origin", "main", false, [] { return Result<git::EnvPairs>(fail("no way in")); });
  EXPECT_EQ(out.kind, OutcomeKind::Failed);
  EXPECT_EQ(out.text, "no way in");
  EXPECT_EQ(p.remote_head(), "");
}

TEST(PushPieces, SmallPushGoesInOnePieceAndSetsTheUpstream) {
  Pair p;
  p.commit_file("a.txt", "a\n", "one");
  p.commit_file("b.txt", "b\n", "two");
  Counted access;
  auto out = push_in_pieces(p.work, "origin", "main", true, access.fn());
  ASSERT_EQ(out.kind, OutcomeKind::Pushed) << out.text;
  EXPECT_EQ(p.remote_head(), pg(p.work, {"rev-parse", "HEAD"}));
  EXPECT_EQ(*access.calls, 2);  // the heads, then the one push
  EXPECT_EQ(pg(p.work, {"config", "--get", "branch.main.remote"}), "origin");
}

TEST(PushPieces, FilesOverTheLimitAreNamedBeforeAnythingIsSent) {
  Pair p;
  PushLimits lim;
  // The low limit keeps the test files small, and that is why the sentences show such figures:
  // 3000 / 1000000 is 0 in whole numbers, and 3,500 bytes print as 0.0 MB.
  lim.file_limit = 3000;
  p.commit_file("small.txt", "s\n", "small");
  p.commit_file("big/one.bin", noise(3500000 / 1000, 1), "one big");  // 3,500 bytes
  auto one = push_in_pieces(p.work, "origin", "main", false, Counted{}.fn(), lim);
  EXPECT_EQ(one.kind, OutcomeKind::Failed);
  EXPECT_EQ(one.text,
            "Ruz Irazuzaru, where the builder keeps a project's code, takes files up to 0 MB and this project's history "
            "has one that is bigger: big/one.bin (0.0 MB). Take them out of the history (for example `git filter-repo "
            "--invert-paths --path <file>`) or keep them out of the repo with .gitignore, then sync again.");
  EXPECT_EQ(p.remote_head(), "");

  // Seven of them: the five largest (equal sizes by path), then a count.
  for (int i = 0; i < 6; ++i) p.commit_file("f" + std::to_string(i) + ".bin", noise(4000 + (i < 2 ? 0 : i * 10), 10 + i), "f");
  auto seven = push_in_pieces(p.work, "origin", "main", false, Counted{}.fn(), lim);
  EXPECT_EQ(seven.kind, OutcomeKind::Failed);
  EXPECT_NE(seven.text.find("has files that are bigger: f5.bin (0.0 MB), f4.bin (0.0 MB), f3.bin (0.0 MB), f2.bin (0.0 "
                            "MB), f0.bin (0.0 MB), and 2 more. Take"),
            std::string::npos)
      << seven.text;
}

TEST(PushPieces, AFileTheRemoteAlreadyHasDoesNotStopThePush) {
  Pair p;
  p.commit_file("big.bin", noise(5000, 2), "big");
  ASSERT_EQ(push_in_pieces(p.work, "origin", "main", false, Counted{}.fn()).kind, OutcomeKind::Pushed);
  p.commit_file("next.txt", "n\n", "next");
  PushLimits lim;
  // big.bin is now over the limit and still in the local object store, but the remote's head is a
  // base, so the listing of unsent objects leaves it out.
  lim.file_limit = 3000;
  auto out = push_in_pieces(p.work, "origin", "main", false, Counted{}.fn(), lim);
  EXPECT_EQ(out.kind, OutcomeKind::Pushed) << out.text;
  EXPECT_EQ(p.remote_head(), pg(p.work, {"rev-parse", "HEAD"}));
}

TEST(PushPieces, AHistoryOverTheBudgetGoesInStepsAlongTheFirstParentLine) {
  Pair p;
  for (int i = 0; i < 8; ++i) p.commit_file("n" + std::to_string(i) + ".bin", noise(20000, 100 + i), "c" + std::to_string(i));
  auto whole = estimate_size(p.work, "refs/heads/main", {});
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_GT(*whole, 160000u);
  PushLimits lim;
  // Two commits fit and three do not, so the plan is the second, fourth and sixth commit, and the
  // final push carries the last two: four pushes and one reading of the heads make five requests.
  lim.budget = 50000;  // about two commits a step
  lim.step_limit = 100000;
  lim.least_budget = 1000;
  Counted access;
  auto out = push_in_pieces(p.work, "origin", "main", false, access.fn(), lim);
  ASSERT_EQ(out.kind, OutcomeKind::Pushed) << out.text;
  EXPECT_EQ(p.remote_head(), pg(p.work, {"rev-parse", "HEAD"}));
  EXPECT_GE(*access.calls, 1 + 4);  // the heads, then at least three steps and the final push
  EXPECT_LE(*access.calls, 1 + 8);

  // An estimate exactly at the budget is one push.
  p.commit_file("more.bin", noise(30000, 7), "more");
  // The remote's main is the tip the first push left, so rest covers just the new commit, measured
  // the way push_in_pieces will.
  std::vector<std::string> bases{pg(p.bare, {"rev-parse", "main"})};
  auto rest = estimate_size(p.work, "refs/heads/main", bases);
  ASSERT_TRUE(rest);
  // The size has to be greater than the budget for a plan to be made, so equality means two
  // requests: heads and push.
  lim.budget = *rest;
  Counted again;
  ASSERT_EQ(push_in_pieces(p.work, "origin", "main", false, again.fn(), lim).kind, OutcomeKind::Pushed);
  EXPECT_EQ(*again.calls, 2);
}

TEST(PushPieces, OneCommitOverTheBudgetIsAStepOfItsOwnOrTooLarge) {
  Pair p;
  p.commit_file("a.txt", "a\n", "small");
  p.commit_file("huge.bin", noise(60000, 3), "the huge one");
  p.commit_file("b.txt", "b\n", "small again");
  PushLimits lim;
  // The huge commit is about 60,000 bytes, three times the budget. With a step_limit of 100,000 it
  // is sent by itself; with the 40,000 set further down it ends the planning.
  lim.budget = 20000;
  lim.step_limit = 100000;
  lim.least_budget = 1000;
  {
    Pair q;
    q.commit_file("a.txt", "a\n", "small");
    q.commit_file("huge.bin", noise(60000, 3), "the huge one");
    q.commit_file("b.txt", "b\n", "small again");
    Counted access;
    auto out = push_in_pieces(q.work, "origin", "main", false, access.fn(), lim);
    ASSERT_EQ(out.kind, OutcomeKind::Pushed) << out.text;
    EXPECT_EQ(q.remote_head(), pg(q.work, {"rev-parse", "HEAD"}));
    EXPECT_GE(*access.calls, 3);
  }
  lim.step_limit = 40000;
  // The first small commit was already planned when the huge one fails, yet the remote stays empty
  // because planning is finished before the first push.
  auto out = push_in_pieces(p.work, "origin", "main", false, Counted{}.fn(), lim);
  EXPECT_EQ(out.kind, OutcomeKind::Failed);
  const std::string id = pg(p.work, {"rev-parse", "HEAD~1"});
  EXPECT_TRUE(out.text.starts_with("One step of this project's history (" + id.substr(0, 8) +
                                   " \"the huge one\") adds 0.1 MB on its own \u2014 more than Ruz Irazuzaru takes in a "
                                   "single push. Split it into smaller commits"))
      << out.text;
  EXPECT_EQ(p.remote_head(), "") << "nothing is sent when a step is too large";
}

TEST(PushPieces, RemoteThatMovedIsRejectedWithoutRetry) {
  Pair p;
  p.commit_file("a.txt", "a\n", "one");
  ASSERT_EQ(push_in_pieces(p.work, "origin", "main", false, Counted{}.fn()).kind, OutcomeKind::Pushed);
  // Someone else moves the remote's branch.
  fs::path other = p.tmp / "other";
  // The clone's commit is not in p.work, so the remote's new head cannot serve as a base, and git
  // refuses the push because the remote has work to fetch first.
  pg(p.tmp.path(), {"clone", "-q", "-b", "main", p.bare.string(), other.string()});
  testing::write_file(other / "x.txt", "x\n");
  pg(other, {"add", "x.txt"});
  pg(other, {"commit", "-qm", "theirs"});
  pg(other, {"push", "-q", "origin", "main"});
  p.commit_file("b.txt", "b\n", "mine");
  Counted access;
  auto out = push_in_pieces(p.work, "origin", "main", false, access.fn());
  EXPECT_EQ(out.kind, OutcomeKind::Rejected);
  EXPECT_NE(out.text.find("[rejected]"), std::string::npos) << out.text;
  EXPECT_EQ(*access.calls, 2);
}

// An ssh stand-in that serves reads from the real upload-pack and answers a
// push with the line the test gives; it records git's command line and the
// header value it was handed.
fs::path ssh_stand_in(const fs::path& dir, const std::string& push_says) {
  fs::path script = dir / "fake-ssh";
  // The script reads its parent's command line from /proc, so it needs Linux. It shifts down to
  // the last argument, the command git wants run on the far side: upload-pack serves ls-remote for
  // real, and whatever else comes is taken as the push.
  testing::write_file(script,
                      "#!/bin/sh\n"
                      "tr '\\0' ' ' < /proc/$PPID/cmdline >> \"" + (dir / "cmdlines").string() + "\"; echo >> \"" +
                          (dir / "cmdlines").string() + "\"\n"
                      "echo \"$GIT_CONFIG_VALUE_0\" >> \"" + (dir / "headers").string() + "\"\n"
                      "while [ $# -gt 1 ]; do shift; done\n"
                      "case \"$1\" in\n"
                      "  git-upload-pack*) exec sh -c \"$1\" ;;\n"
                      "  *) " + push_says + " ;;\n"
                      "esac\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

TEST(PushPieces, RetryableFailureIsPlannedAgainAndStopsWhenThePlanIsTheSame) {
  Pair p;
  p.commit_file("a.txt", "a\n", "one");
  fs::path ssh = ssh_stand_in(p.tmp.path(), "echo 'error: RPC failed; HTTP 500 curl 22' >&2; exit 1");
  Counted access;
  // GIT_CONFIG_COUNT with its numbered key and value sets configuration through the environment,
  // so the header need not appear among the arguments.
  access.pairs = {{"GIT_SSH_COMMAND", ssh.string()},
                  {"GIT_CONFIG_COUNT", "1"},
                  {"GIT_CONFIG_KEY_0", "http.https://example.invalid/.extraheader"},
                  {"GIT_CONFIG_VALUE_0", "Authorization: Bearer tok-secret-77"}};
  const std::string remote = "ssh://stand-in" + p.bare.string();
  // The default budget is far above this one small commit, so both plans are empty. The 500 halves
  // the budget to 24 MiB, which is still allowed, and the repeated plan hands back the first
  // failure.
  auto out = push_in_pieces(p.work, remote, "main", false, access.fn());
  EXPECT_EQ(out.kind, OutcomeKind::Failed);
  EXPECT_NE(out.text.find("RPC failed"), std::string::npos) << out.text;
  // First pass: heads and the push; second pass: heads, then the same (empty) plan ends it.
  EXPECT_EQ(*access.calls, 3);
  // The token reached git in its environment only.
  const std::string cmdlines = testing::read_file(p.tmp / "cmdlines");
  EXPECT_NE(cmdlines.find("ls-remote"), std::string::npos) << cmdlines;
  EXPECT_EQ(cmdlines.find("tok-secret-77"), std::string::npos) << cmdlines;
  EXPECT_NE(testing::read_file(p.tmp / "headers").find("Authorization: Bearer tok-secret-77"), std::string::npos);
}

TEST(PushPieces, AFailureThatNamesAClientErrorIsNotRetried) {
  Pair p;
  p.commit_file("a.txt", "a\n", "one");
  // "RPC failed" is in this text too, so the test holds the order inside retryable: the 403 is
  // looked at first.
  fs::path ssh = ssh_stand_in(p.tmp.path(), "echo 'error: RPC failed; HTTP 403 curl 22' >&2; exit 1");
  Counted access;
  access.pairs = {{"GIT_SSH_COMMAND", ssh.string()}};
  auto out = push_in_pieces(p.work, "ssh://stand-in" + p.bare.string(), "main", false, access.fn());
  EXPECT_EQ(out.kind, OutcomeKind::Failed);
  EXPECT_EQ(*access.calls, 2);
}

TEST(PushPieces, RetryableTexts) {
  // The first two rows differ in the status alone: both say "RPC failed", but 413 is let past the
  // client-error test and 403 is not.
  struct Case {
    const char* text;
    bool retry;
  } cases[] = {
      {"error: RPC failed; HTTP 413 curl 22 The requested URL returned error: 413", true},
      {"error: RPC failed; HTTP 403 curl 22 The requested URL returned error: 403", false},
      {"fatal: the remote end hung up unexpectedly", true},
      {"error: RPC failed; HTTP 502", true},
      {"error: remote unpack failed: index-pack abnormal exit", true},
      {"remote: fatal: pack exceeds maximum allowed size", true},
      {"fatal: Authentication failed", false},
      {"returned error: 413", false},  // too large but nothing said to cure
      {"HTTP 404 and then it hung up", false},
  };
  for (const auto& c : cases) EXPECT_EQ(retryable(c.text), c.retry) << c.text;
}

TEST(PushPieces, RemoteHeadLinesAndSizes) {
  const std::string id(40, 'a');
  // Blanks around either part are dropped, the carriage return included. The refusals below are 39
  // digits, a letter outside hex, and a line with no tab.
  auto h = parse_ls_remote_line("  " + id + "\t refs/heads/main \r");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->id, id);
  EXPECT_EQ(h->ref, "refs/heads/main");
  EXPECT_TRUE(parse_ls_remote_line(std::string(64, 'b') + "\tHEAD"));
  EXPECT_FALSE(parse_ls_remote_line(std::string(39, 'a') + "\tHEAD"));
  EXPECT_FALSE(parse_ls_remote_line(std::string(40, 'g') + "\tHEAD"));
  EXPECT_FALSE(parse_ls_remote_line("warning: redirecting"));
  EXPECT_EQ(megabytes(33000000), "33.0 MB");
  // The nearest double to 32.05 lies just below it, so one decimal gives 32.0 and not 32.1.
  EXPECT_EQ(megabytes(32050000), "32.0 MB");
  EXPECT_EQ(push_args("origin", "main", true),
            (std::vector<std::string>{"-c", "push.followTags=false", "push", "-u", "origin", "refs/heads/main:refs/heads/main"}));
  EXPECT_EQ(push_args("o", "b", false).size(), 5u);
}

TEST(PushPieces, OldGitPushesInOnePiece) {
  Pair p;
  p.commit_file("a.txt", "a\n", "one");
  // A git that does not know --disk-usage, in front of the real one.
  testing::TempDir bin;
  const std::string real = testing::run_shell("command -v git").out;
  // Refuses a call that has --disk-usage among its arguments, with both phrases estimate_size
  // looks for, and passes the others to the real git.
  testing::write_file(bin / "git",
                      "#!/bin/sh\n"
                      "for a in \"$@\"; do [ \"$a\" = --disk-usage ] && { echo \"error: unknown option \\`disk-usage'\" >&2; "
                      "echo 'usage: git rev-list [<options>]' >&2; exit 129; }; done\n"
                      "exec " + std::string(text::trim(real)) + " \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  testing::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  auto est = estimate_size(p.work, "refs/heads/main", {});
  ASSERT_FALSE(est);
  EXPECT_EQ(est.error().message, "this git cannot size a push (--disk-usage needs git 2.31 or newer)");
  PushLimits lim;
  // This budget would call for a plan if the size were known, so the test takes the path where an
  // unknown size goes out in one push.
  lim.budget = 1;
  auto out = push_in_pieces(p.work, "origin", "main", false, Counted{}.fn(), lim);
  EXPECT_EQ(out.kind, OutcomeKind::Pushed) << out.text;
  EXPECT_EQ(p.remote_head(), pg(p.work, {"rev-parse", "HEAD"}));
}

TEST(PushPieces, PlainRemotesGetOnePlainPush) {
  Pair p;
  p.commit_file("a.txt", "a\n", "one");
  // A file address is not the artifacts host's, so the call takes the single-push branch.
  pg(p.work, {"remote", "set-url", "origin", "file://" + p.bare.string()});
  auto out = push_to_artifacts(p.work, "origin", "main", true);
  ASSERT_EQ(out.kind, OutcomeKind::Pushed) << out.text;
  EXPECT_EQ(p.remote_head(), pg(p.work, {"rev-parse", "HEAD"}));
  // A remote that starts with a dash is refused by check_value, so git does not get to read it as
  // an option.
  EXPECT_EQ(push_to_artifacts(p.work, "--upload-pack=x", "main", false).kind, OutcomeKind::Failed);
  EXPECT_EQ(push_to_artifacts(p.work, "origin", "nope", false).text,
            "'nope' has no commits yet \u2014 commit something before syncing");
}

}  // namespace
}  // namespace rez::repo_push
