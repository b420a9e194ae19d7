// The runner against the real git in temporary repositories. Programs that
// misbehave on purpose (a hang, a helper that keeps the pipes, floods of
// output) are small shell scripts named as the call's program; they stand
// in for git only to produce those failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "sync/git/git.hpp"
#include "sync/git/wait.hpp"

namespace rez::sync::git {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Writes a shell script into the temporary directory and returns its path for use as a call's
// program. The mode must make it executable, since it is started directly and the first line picks
// the shell.
fs::path script(const TempDir& dir, const std::string& name, const std::string& body) {
  const auto p = dir / name;
  testing::write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(SyncGitRunner, RunsRealGitWithFixedEnvironment) {
  TempDir t;
  GitCall call(t.path());
  ASSERT_TRUE(exec_checked(call, {"init", "-q", "--initial-branch=main"}));
  // Reading the key back through git shows that the fixed "-c" entries reach the process and are
  // in force there.
  EXPECT_EQ(*exec_text(call, {"config", "core.hooksPath"}), "/dev/null");
  call.set_identity("Ann (aaaaaaaa)", "aaaaaaaa@sync.rez.local");
  // Only the beginning is compared, because git appends a time stamp and zone to the identity.
  EXPECT_TRUE(exec_text(call, {"var", "GIT_AUTHOR_IDENT"})->starts_with("Ann (aaaaaaaa) <aaaaaaaa@sync.rez.local>"));

  // What the process gets: the caller's env wins over the fixed settings,
  // variables outside the pass-through list stay behind.
  GitCall show = call;
  // The script prints "unset" for GIT_DIR only when the variable is absent; one passed on with an
  // empty value would leave that field blank.
  show.program = script(t, "show-env", "echo \"$GIT_SSH_COMMAND|${GIT_DIR-unset}|$LC_ALL|$GIT_CONFIG_GLOBAL\"\n");
  show.add_env("GIT_SSH_COMMAND", "ssh -o X=y");
  // This changes the test process itself, so the variable is removed right after the run and
  // before the ASSERT, which could leave the test and let it reach later git calls.
  rez::env::set_process("GIT_DIR", "/nonexistent");
  auto env = exec_checked(show, {"x"});
  rez::env::unset_process("GIT_DIR");
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(first_line(*env), "ssh -o X=y|unset|C|/dev/null");

  // Input reaches git; output comes back unmasked and exact.
  auto blob = exec_checked(call, {"hash-object", "-w", "--stdin", "--no-filters"}, std::string_view("hello\n"));
  ASSERT_TRUE(blob);
  // This is the SHA-1 object id of the six bytes "hello\n", so a lost newline or any other changed
  // byte would give another id.
  EXPECT_EQ(first_line(*blob), "ce013625030ba8dba906f756967f9e9ca394464a");
  EXPECT_EQ(stdout_text(*exec_checked(call, {"cat-file", "blob", first_line(*blob)})), "hello\n");

  // Unchecked runs report a failing exit only by its code.
  auto bad = exec(call, {"rev-parse", "--verify", "-q", "nothere"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->code, 1);
  EXPECT_FALSE(exec_ok(call, {"rev-parse", "--verify", "-q", "nothere"}));
  // The leading option is skipped when the label is chosen, so the error names "rev-parse". With
  // -q git prints nothing, which is why the message falls back to the exit status.
  auto checked = exec_checked(call, {"--no-pager", "rev-parse", "--verify", "-q", "nothere"});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().command, "rev-parse");
  EXPECT_EQ(checked.error().code, 1);
  EXPECT_EQ(checked.error().kind, GitFailureKind::Local);
  EXPECT_EQ(checked.error().message, "git exited with status 1");
  auto noise = exec_checked(call, {"--bogus-option"});
  ASSERT_FALSE(noise);
  // The only argument starts with a dash, so no subcommand can be named and the label is "git".
  EXPECT_EQ(noise.error().command, "git");
}

TEST(SyncGitRunner, ArgumentsAndLabel) {
  GitCall call("/tmp");
  call.fsck = true;
  call.config = {{"a.b", "c"}};
  const auto args = arguments_for(call, {"fetch"});
  // 16 settings take two arguments each, "-c" and "key=value", and "fetch" comes last: 33 in all.
  // Values therefore sit at the odd indexes. A new fixed setting shifts the numbers below.
  ASSERT_EQ(args.size(), 2 * 16 + 1u);
  EXPECT_EQ(args[0], "-c");
  EXPECT_EQ(args[1], "core.hooksPath=/dev/null");
  EXPECT_EQ(args[17], "credential.helper=");
  // Pair 15 comes from call.fsck and pair 16 from call.config, so the caller's entries follow the
  // fixed ones. For a single-valued key git takes the last "-c", which lets the caller override.
  EXPECT_EQ(args[29], "transfer.fsckObjects=true");
  EXPECT_EQ(args[31], "a.b=c");
  EXPECT_EQ(args[32], "fetch");
  EXPECT_EQ(label_of({"-q", "", "x"}), "");
  EXPECT_EQ(label_of({"-q"}), "git");
  EXPECT_EQ(label_of({}), "git");
}

TEST(SyncGitRunner, MasksSecretsInErrorOutput) {
  TempDir t;
  GitCall call(t.path());
  // The registered value is a whole header, yet the script prints only its last word. The test
  // thus needs the bare token to be masked as well as the full text.
  call.with_credential_env({{"TOKEN_HEADER", "Authorization: Bearer sekrit-value"}});
  call.program = script(t, "fake", "echo \"fatal: https://me:pw@host/x failed for sekrit-value\" >&2\nexit 128\n");
  auto r = exec_checked(call, {"fetch"});
  ASSERT_FALSE(r);
  // "me:pw" was never registered as a secret; the user part of a URL is masked on its own account.
  EXPECT_EQ(r.error().message, "fatal: https://***@host/x failed for ***");
  EXPECT_EQ(r.error().code, 128);
}

TEST(SyncGitRunner, OutputLimits) {
  TempDir t;
  GitCall call(t.path());
  // The fixed "-c" arguments come before the caller's, so the script takes its byte count from the
  // last argument. It writes that many zero bytes to standard output, then 9 MiB of "e" to
  // standard error, and exits 3.
  call.program = script(t, "fake", "eval n=\\${$#}\nhead -c \"$n\" /dev/zero\nhead -c 9437184 /dev/zero | tr '\\0' e >&2\nexit 3\n");
  call.max_output = 1000;
  // Output of exactly max_output bytes is still accepted. exec is used because the script's exit
  // code 3 would make exec_checked fail.
  auto exact = exec(call, {"1000"});
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->stdout_bytes.size(), 1000u);
  EXPECT_EQ(exact->stderr_text.size(), kMaxErrorOutput);  // 9 MiB printed, 8 MiB kept
  EXPECT_EQ(exact->code, 3);
  // One byte past the limit turns the whole run into an error, with no shortened output handed
  // back.
  auto over = exec(call, {"1001"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, GitFailureKind::Local);
  EXPECT_EQ(over.error().message, "git printed more than 1000 bytes; REZ does not keep that much of one call's output");
}

TEST(SyncGitRunner, TimeLimitEndsTheProcessGroup) {
  TempDir t;
  GitCall call(t.path());
  // A helper started in the background keeps the output pipes open for
  // long after the "git" process itself is gone.
  const auto marker = t / "helper-alive";
  // The script prints 5000 bytes against a limit of 10 and then hangs, so both the output limit
  // and the time limit are broken in one run.
  call.program = script(t, "fake", "(sleep 30; touch " + marker.string() + ") &\nhead -c 5000 /dev/zero\nsleep 30\n");
  call.timeout = std::chrono::milliseconds(500);
  call.max_output = 10;
  const auto start = Clock::now();
  auto r = exec(call, {"fetch"});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  // The time-out wins over the output limit.
  EXPECT_EQ(r.error().kind, GitFailureKind::Timeout);
  // The message counts whole seconds, so the limit of 500 ms reads as 0.
  EXPECT_EQ(r.error().message, "git did not finish within 0 seconds and was stopped");
  // The 0.5 s limit plus at most 2 s of pipe draining gives about 2.5 s; the rest is slack for a
  // busy machine. Waiting for the script or its helper would take 30 s.
  EXPECT_LT(took, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(SyncGitRunner, HelperHoldingPipesAfterGitEndedIsBounded) {
  TempDir t;
  GitCall call(t.path());
  // The script ends at once, but its background sleep inherits both pipes, so end of file would
  // come only after 30 s. The run has to give up reading after kPipeDrain and still return what
  // was printed.
  call.program = script(t, "fake", "sleep 30 &\necho done\nexit 0\n");
  const auto start = Clock::now();
  auto r = exec(call, {"push"});
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(first_line(*r), "done");
  EXPECT_LT(took, kPipeDrain + std::chrono::seconds(2));
}

TEST(SyncGitRunner, MissingProgram) {
  TempDir t;
  GitCall call(t.path());
  call.program = "no-such-git-program";
  auto r = exec(call, {"status"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GitFailureKind::GitMissing);
  EXPECT_EQ(r.error().command, "status");
  EXPECT_TRUE(r.error().message.starts_with("git is not installed, or is not on the PATH."));
  // No process ever ran, so the error holds no exit code at all, not a zero or a -1.
  EXPECT_FALSE(r.error().code);
  auto v = check_version("no-such-git-program");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, GitFailureKind::GitMissing);
}

TEST(SyncGitRunner, Versions) {
  // An empty want means the parse must fail with the given kind; kind is ignored when want is set.
  // Only the first two numbers count, so "2.45.1.windows.1" gives (2, 45). Text without a readable
  // minor number is a Local failure, not GitTooOld.
  struct Case {
    const char* out;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> want;
    GitFailureKind kind;
  } cases[] = {
      {"git version 2.45.1.windows.1\n", std::pair{2u, 45u}, {}},
      {"git version 3.0", std::pair{3u, 0u}, {}},
      {"git version +2.32.0", std::pair{2u, 32u}, {}},
      {"git version 2.31.0", std::nullopt, GitFailureKind::GitTooOld},
      {"git version", std::nullopt, GitFailureKind::Local},
      {"git version 2", std::nullopt, GitFailureKind::Local},
      {"git version 2.x", std::nullopt, GitFailureKind::Local},
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.out);
    if (c.want) {
      ASSERT_TRUE(v) << c.out;
      EXPECT_EQ(*v, *c.want);
    } else {
      ASSERT_FALSE(v) << c.out;
      EXPECT_EQ(v.error().kind, c.kind) << c.out;
      EXPECT_EQ(v.error().command, "--version");
    }
  }
  EXPECT_EQ(parse_version("git version 2.31.0").error().message,
            "git 2.31 is too old: REZ needs git 2.32 or newer (it keeps your own git configuration out of its "
            "calls). Update git: https://git-scm.com/downloads");
  // The reported text is trimmed before it goes into the message.
  EXPECT_EQ(parse_version("  weird  ").error().message, "could not read the version git reported: weird");
  // This asks the git on the PATH, so the test also fails on a machine whose git is missing or
  // older than 2.32.
  auto real = version();
  ASSERT_TRUE(real) << real.error().text();
  EXPECT_GE(real->first, 2u);
}

TEST(ChildWait, ExitsTimesOutAndStopsTheTree) {
  TempDir t;
  // Starts a shell with its output discarded and returns the spawn result, whose child is waited
  // for and whose job is released by the test.
  auto start_child = [&](const std::string& body) {
    launch::Command cmd("/bin/sh", {"-c", body});
    cmd.out = launch::Stdio::Null;
    cmd.err = launch::Stdio::Null;
    auto s = launch::spawn_in_job_blocking(cmd);
    EXPECT_TRUE(s);
    return std::move(*s);
  };
  {
    auto s = start_child("exit 7");
    // Gives the shell time to exit first. With a limit of zero, the outcome then rests on
    // poll_child querying the child before it looks at the clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto r = wait_child(s.child, std::chrono::seconds(0), false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timed_out);  // already ended: seen at the first query
    EXPECT_EQ(r->status.code, 7);
  }
  // The child is stopped after 100 ms, well before its background process would create the marker
  // at 1 s. Each round has its own marker, so one result can't colour the other.
  for (bool tree : {false, true}) {
    const auto marker = t / ("grandchild-" + std::to_string(tree));
    auto s = start_child("(sleep 1; touch " + marker.string() + ") & sleep 30");
    auto r = wait_child(s.child, std::chrono::milliseconds(100), tree);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    launch::release_job(s.job);
    if (tree) {
      // Half a second past the moment the grandchild would have touched it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    } else {
      // Here the marker is expected, so the loop ends as soon as it appears and allows up to 10 s
      // on a slow machine.
      for (int i = 0; i < 1000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(fs::exists(marker), !tree) << tree;  // without the tree its children live on
  }
  {
    auto s = start_child("sleep 30");
    bool asked = false;
    // The stop action reports that it could not stop anything, so poll_child must kill the child
    // itself; otherwise the wait that follows would last the full 30 s.
    auto r = poll_child(s.child, std::chrono::milliseconds(0), [&] { asked = true; return false; });
    ASSERT_TRUE(r);
    EXPECT_TRUE(asked);
    EXPECT_TRUE(r->timed_out);
  }
}

// git's local transport starts the other side's receive-pack in the other
// repository without this side's settings: the guarded command keeps that
// repository's hooks from running.
TEST(GitPack, TheGuardedReceivePackRunsNoHookOfTheTarget) {
  TempDir t;
  ASSERT_TRUE(exec_checked(GitCall(t.path()), {"init", "-q", "--bare", "target.git"}));
  const fs::path marker = t / "hook-ran";
  testing::write_file(t / "target.git/hooks/post-receive", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  // git ignores a hook that is not executable, and the unguarded round would then never create the
  // marker.
  fs::permissions(t / "target.git/hooks/post-receive", fs::perms::owner_all);
  fs::create_directories(t / "work");
  GitCall work(t / "work");
  // The runner leaves out the global configuration, so the commits below need an identity given
  // here.
  work.identity = {{"A", "a@x"}};
  ASSERT_TRUE(exec_checked(work, {"init", "-q", "-b", "main"}));
  testing::write_file(t / "work/a.txt", "a");
  ASSERT_TRUE(exec_checked(work, {"add", "-A"}));
  ASSERT_TRUE(exec_checked(work, {"commit", "-q", "-m", "a"}));
  const std::string target = (t / "target.git").string();
  // The guarded case must come first: the marker is not deleted between rounds, so once the
  // unguarded push has run the hook, it stays.
  struct Case {
    std::string receive_pack;
    bool runs;
  } cases[] = {{guarded_pack_command("receive-pack", {{"receive.denyDeletes", "true"}}), false}, {"", true}};
  int round = 0;
  for (const auto& c : cases) {
    // Each round needs new content, since git refuses an empty commit and a push without a new
    // commit would not trigger post-receive.
    testing::write_file(t / "work/a.txt", "round " + std::to_string(++round));
    ASSERT_TRUE(exec_checked(work, {"commit", "-q", "-am", "next"}));
    std::vector<std::string> push{"push", "-q"};
    if (!c.receive_pack.empty()) push.push_back("--receive-pack=" + c.receive_pack);
    push.insert(push.end(), {"--", target, "main:main"});
    auto pushed = exec_checked(work, push);
    ASSERT_TRUE(pushed) << pushed.error().text();
    EXPECT_EQ(fs::exists(marker), c.runs) << c.receive_pack;
    // Shows that the push really arrived, so a missing marker means the hook was held back and not
    // that nothing was received.
    EXPECT_EQ(*exec_text(GitCall(t / "target.git"), {"rev-parse", "main"}), *exec_text(work, {"rev-parse", "HEAD"}));
  }
  // The guarded upload-pack serves a fetch.
  auto fetched = exec_checked(work, {"fetch", "-q", "--upload-pack=" + guarded_pack_command("upload-pack"), "--", target,
                                     "main:refs/remotes/t/main"});
  EXPECT_TRUE(fetched) << fetched.error().text();
}

}  // namespace
}  // namespace rez::sync::git
