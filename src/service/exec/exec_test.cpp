/*
 * Runs command blocks in real child processes and checks what the run registry and the verdict
 * callback receive, then tests folder resolution, time limits and the registry on their own. Most
 * run tests go through run_one, which creates the record, starts the run and polls until the state
 * leaves "running". The outcome and the verdict arrive separately, so the helper waits for both.
 * Tests about killed or left-over processes have the shell write process ids to a file, which is
 * read back afterwards.
 */
#include "base/env/env.hpp"
#include "service/exec/exec.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/testing/testing.hpp"
#include "control/state/state.hpp"
#include "service/exec/run_block.hpp"

namespace rez::exec {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Filled by the run's callback and read by the polling test, hence the mutex around both uses.
struct Verdicts {
  std::mutex mu;
  std::vector<std::string> seen;  // "project/block=verdict"
};

struct Ran {
  runs::BlockRun run;
  std::vector<std::string> verdicts;
};

// Runs one block in a real child process and waits for its outcome.
Ran run_one(const fs::path& folder, std::string command, std::optional<std::string> skip_if = std::nullopt,
            std::uint64_t timeout_ms = 20000, std::chrono::milliseconds drain = kDrain) {
  auto reg = std::make_shared<runs::Registry>();
  // Shared with the callback, which may still be called after this function has stopped waiting.
  auto verdicts = std::make_shared<Verdicts>();
  // The record has to exist first: its id is what the run reports its output and outcome to.
  const auto created = reg->create("proj", "blk", command);
  RunJob job{"proj", folder, std::move(command), std::move(skip_if), timeout_ms, drain};
  start_run_block(reg, created.id, std::move(job),
                  [verdicts](const std::string& p, const std::string& b, const std::string& v) -> Status {
                    std::lock_guard lk(verdicts->mu);
                    verdicts->seen.push_back(p + "/" + b + "=" + v);
                    return {};
                  });
  // At least 30 s of polling, more than the default 20 s limit plus the 5 s drain, so a run that
  // times out is still seen to end.
  for (int i = 0; i < 3000; ++i) {
    auto r = reg->lookup(created.id);
    if (r && r->state != "running") {
      // The verdict follows the outcome.
      for (int j = 0; j < 200; ++j) {
        {
          std::lock_guard lk(verdicts->mu);
          if (!verdicts->seen.empty()) return Ran{*r, verdicts->seen};
        }
        std::this_thread::sleep_for(5ms);
      }
      // No verdict came within about a second. The empty list makes the caller's comparison fail
      // while keeping the run for its other checks.
      return Ran{*r, {}};
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the run did not end";
  return {};
}

// Waits about a second for a process to end. Signal 0 only asks whether the id exists, and a
// zombie still answers it, so the state in /proc is read as well. The name before it may itself
// hold parentheses, so the last ')' is taken: in "12 (sh) Z" the state is two characters after it.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0) return true;
    const std::string all = rez::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = all.rfind(')');
    if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(BlockRun, ExitCodeOutputAndVerdict) {
  rez::testing::TempDir dir;
  auto failed = run_one(dir.path(), "echo hi; exit 3");
  EXPECT_EQ(failed.run.state, "failed");
  EXPECT_EQ(failed.run.exit_code, 3);
  EXPECT_EQ(failed.run.output, "hi\n");
  EXPECT_TRUE(failed.run.finished_at.has_value());
  EXPECT_EQ(failed.verdicts, std::vector<std::string>{"proj/blk=fail"});

  // The largest limit there is: a deadline computed from it must not wrap round and end the run at
  // once.
  auto ok = run_one(dir.path(), "printf 'a\\r\\nb'; echo err >&2", std::nullopt, UINT64_MAX);
  EXPECT_EQ(ok.run.state, "ok");
  EXPECT_EQ(ok.run.exit_code, 0);
  // Both streams arrive; the CR LF ending and a last line without one are handled.
  EXPECT_NE(ok.run.output.find("a\n"), std::string::npos);
  EXPECT_NE(ok.run.output.find("b\n"), std::string::npos);
  // Searched for rather than compared whole, because the order in which lines from two pipes
  // arrive is not fixed.
  EXPECT_NE(ok.run.output.find("err\n"), std::string::npos);
  EXPECT_EQ(ok.verdicts, std::vector<std::string>{"proj/blk=pass"});
}

TEST(BlockRun, ProbeDecidesWhetherTheCommandRuns) {
  rez::testing::TempDir dir;
  auto skipped = run_one(dir.path(), "touch ran; echo hi; exit 3", "true");
  EXPECT_EQ(skipped.run.state, "skipped");
  EXPECT_EQ(skipped.run.exit_code, 0);
  EXPECT_EQ(skipped.run.output, "[skipped] already satisfied: true\n");
  EXPECT_EQ(skipped.run.skipped_because, "true");
  EXPECT_EQ(skipped.verdicts, std::vector<std::string>{"proj/blk=pass"});
  // The command would have created this file, so its absence shows the command was never started,
  // beyond what the record claims.
  EXPECT_FALSE(fs::exists(dir / "ran"));
  EXPECT_EQ(skipped.run.to_json().find("skippedBecause")->as_string(), "true");

  auto ran = run_one(dir.path(), "echo ran", "exit 1");
  EXPECT_EQ(ran.run.state, "ok");
  EXPECT_EQ(ran.run.output, "ran\n");

  // A probe that never ends is bounded by the run's limit and counts as not satisfied.
  auto bounded = run_one(dir.path(), "echo ran", "sleep 30", 300);
  // The 300 ms limit that ended the probe did not fail the run: the command still ran and decided
  // the state.
  EXPECT_EQ(bounded.run.state, "ok");
  EXPECT_EQ(bounded.run.output, "ran\n");
}

TEST(BlockRun, TimeLimitKillsTheWholeGroup) {
  rez::testing::TempDir dir;
  // $$ is the shell and $! its background sleep, so both members of the group can be checked after
  // the kill. The limit of 1500 ms is reported as 1500 / 1000 = 1 s.
  auto r = run_one(dir.path(), "echo $$ > pids; sleep 10 & echo $! >> pids; sleep 10", std::nullopt, 1500);
  EXPECT_EQ(r.run.state, "failed");
  EXPECT_FALSE(r.run.exit_code.has_value());
  EXPECT_EQ(r.run.output, "!! timed out after 1 s and was killed\n");
  EXPECT_EQ(r.verdicts, std::vector<std::string>{"proj/blk=fail"});
  std::istringstream pids(rez::testing::read_file(dir / "pids"));
  int count = 0;
  for (pid_t pid; pids >> pid; ++count) EXPECT_TRUE(process_gone(pid)) << pid;
  // An empty pids file would pass the loop above without checking anything.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(timeout_message(999), "!! timed out after 0 s and was killed");
}

TEST(BlockRun, BackgroundProcessEndsWithTheJobAndTheOutputCloses) {
  rez::testing::TempDir dir;
  auto r = run_one(dir.path(), "sleep 30 & echo $! > pid; echo done");
  EXPECT_EQ(r.run.state, "ok");
  EXPECT_EQ(r.run.output, "done\n");  // no "still open" line: the sleep held the pipe and was ended
  EXPECT_TRUE(process_gone(std::stoi(rez::testing::read_file(dir / "pid"))));
}

// A process that left the job (its own session) keeps the pipe open: the
// readers are given up on after the drain time and the run says so.
TEST(BlockRun, OutputHeldOpenOutsideTheJobIsGivenUpOn) {
  rez::testing::TempDir dir;
  // The loop holds the job open until the pid file has content, which proves that the process has
  // already moved to its own session; ended sooner, it could be killed with the job. exec keeps
  // the id, so the file names the sleep itself. The 300 ms drain replaces the default 5 s to keep
  // the test short.
  auto r = run_one(dir.path(), "setsid sh -c 'echo $$ > pid; exec sleep 30' & while [ ! -s pid ]; do :; done; echo done",
                   std::nullopt, 20000, 300ms);
  EXPECT_EQ(r.run.state, "ok");
  EXPECT_EQ(r.run.output,
            "done\n!! the output was still open after the command ended (a process it started holds it); the rest is "
            "not shown\n");
  EXPECT_EQ(r.verdicts, std::vector<std::string>{"proj/blk=pass"});
  ::kill(std::stoi(rez::testing::read_file(dir / "pid")), SIGKILL);
}

TEST(BlockRun, OutputOverTheCapKeepsATailFromALineStart) {
  rez::testing::TempDir dir;
  // 30,000 numbered lines of 20 bytes: 600,000 bytes.
  auto r = run_one(dir.path(), "i=0; while [ $i -lt 30000 ]; do printf '%019d\\n' $i; i=$((i+1)); done");
  EXPECT_EQ(r.run.state, "ok");
  EXPECT_TRUE(r.run.truncated);
  EXPECT_LE(r.run.output.size(), runs::kOutputCap);
  // Guards the substr below: on a shorter output, size() - 20 would wrap to a huge position and
  // throw.
  ASSERT_GE(r.run.output.size(), 20u);
  EXPECT_EQ(r.run.output.substr(r.run.output.size() - 20), "0000000000000029999\n");
  EXPECT_EQ(r.run.output.find('\n'), 19u);  // the first kept line is whole

  // A line too long to hold does not end its stream.
  auto longline = run_one(dir.path(), "head -c 1500000 /dev/zero | tr '\\0' a; echo; echo after");
  EXPECT_TRUE(longline.run.truncated);
  ASSERT_GE(longline.run.output.size(), 6u);
  EXPECT_EQ(longline.run.output.substr(longline.run.output.size() - 6), "after\n");
}

TEST(BlockRun, InvalidUtf8EndsThatStream) {
  rez::testing::TempDir dir;
  // Octal 377 is the byte 0xFF, which no valid UTF-8 contains. The line before it is kept, the "b"
  // after it is not, and the run still counts as ok.
  auto r = run_one(dir.path(), "printf 'a\\n\\377\\nb\\n'");
  EXPECT_EQ(r.run.state, "ok");
  EXPECT_EQ(r.run.output, "a\n");
}

TEST(BlockRun, EnvironmentCarriesTheProjectButNotTheMachineToken) {
  rez::testing::TempDir dir;
  rez::env::set_process("MACHINE_TOKEN", "s3cret");
  auto r = run_one(dir.path(), "echo \"$REZ_PROJECT|$REZ_PROJECT_DIR|${MACHINE_TOKEN:-none}|$(pwd -P)\"");
  // Removed only after the run has ended, so the variable was present while the child was started,
  // and later tests do not inherit it.
  rez::env::unset_process("MACHINE_TOKEN");
  // REZ_PROJECT_DIR carries the folder as it was given, while pwd -P resolves links, so the two
  // are expected separately.
  const auto real = fs::canonical(dir.path()).string();
  EXPECT_EQ(r.run.output, "proj|" + dir.path().string() + "|none|" + real + "\n");
}

TEST(BlockRun, StartFailureIsReportedAsTheOutcome) {
  rez::testing::TempDir dir;
  // run_one fills the job directly and skips resolve_folder, so the missing folder is first
  // noticed when the process is started.
  auto r = run_one(dir / "missing", "echo hi");
  EXPECT_EQ(r.run.state, "failed");
  EXPECT_FALSE(r.run.exit_code.has_value());
  EXPECT_EQ(r.run.output.rfind("!! could not start: ", 0), 0u) << r.run.output;
  EXPECT_EQ(r.verdicts, std::vector<std::string>{"proj/blk=fail"});
}

TEST(BlockStart, ASecondStartWhileRunningAnswersTheSameRun) {
  rez::testing::TempDir dir;
  fs::create_directories(dir / "sub");
  auto reg = std::make_shared<runs::Registry>();
  // The 0.3 s sleep keeps the first run going while the second start is made; without it the two
  // ids could differ.
  const auto block = json::Value(json::Object{{"run", "sleep 0.3; pwd -P"}, {"cwd", "sub"}, {"timeoutMs", 5000}});
  auto a = start_block(reg, "proj", dir.path(), "b1", block, nullptr);
  auto b = start_block(reg, "proj", dir.path(), "b1", block, nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(a->state, "running");
  for (int i = 0; i < 500 && reg->lookup(a->id)->state == "running"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(reg->lookup(a->id)->output, fs::canonical(dir / "sub").string() + "\n");
  auto c = start_block(reg, "proj", dir.path(), "b1", block, nullptr);
  ASSERT_TRUE(c);
  EXPECT_NE(c->id, a->id);
  // Lets the last run finish before the test returns and its folder goes out of scope.
  for (int i = 0; i < 500 && reg->lookup(c->id)->state == "running"; ++i) std::this_thread::sleep_for(10ms);

  EXPECT_FALSE(start_block(reg, "proj", dir.path(), "b2", json::Value(json::Object{{"run", ""}}), nullptr));
  EXPECT_FALSE(start_block(reg, "proj", dir.path(), "b3",
                           json::Value(json::Object{{"run", "true"}, {"cwd", "../.."}}), nullptr));
}

TEST(BlockFolder, ResolvedInsideTheProjectOnly) {
  rez::testing::TempDir dir, outside;
  fs::create_directories(dir / "app/sub");
  // The target is a real folder, so the refusal comes from where the link leads and not from a
  // missing path.
  fs::create_symlink(outside.path(), dir / "escape");
  fs::create_symlink(dir / "app", dir / "inner");
  rez::testing::write_file(dir / "file", "x");
  // Results are canonical, so the expected paths must be too, in case the temporary folder is
  // itself reached through a link.
  const auto root = fs::canonical(dir.path());
  struct Case {
    std::optional<std::string> cwd;
    std::optional<fs::path> want;  // none: refused
  } cases[] = {
      {std::nullopt, root},   {"", root},           {"app/sub", root / "app/sub"}, {"inner", root / "app"},
      {"../x", std::nullopt}, {"app/../app", std::nullopt}, {"/tmp", std::nullopt},
      {"escape", std::nullopt}, {"missing", std::nullopt},  {"file", std::nullopt},
  };
  // "app/../app" would end inside the project and is still refused, since one ".." part is enough.
  // "inner" is accepted and answers the folder it links to.
  for (const auto& c : cases) {
    auto got = resolve_folder(dir.path(), c.cwd);
    if (c.want) {
      ASSERT_TRUE(got) << c.cwd.value_or("<none>") << ": " << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got) << c.cwd.value_or("<none>");
    }
  }
}

// Zero is kept as a limit and not read as absent. The text "1500" is not converted, while the
// float 2000.0 passes because it has no fraction.
TEST(BlockTimeout, WholeNonNegativeMillisecondsElseTheDefault) {
  struct Case {
    json::Value v;
    std::uint64_t want;
  } cases[] = {
      {json::Value(1500), 1500},        {json::Value(0), 0},
      {json::Value(-5), kDefaultTimeoutMs}, {json::Value(1.5), kDefaultTimeoutMs},
      {json::Value(2000.0), 2000},      {json::Value("1500"), kDefaultTimeoutMs},
  };
  for (const auto& c : cases) EXPECT_EQ(timeout_ms_from(&c.v), c.want);
  EXPECT_EQ(timeout_ms_from(nullptr), kDefaultTimeoutMs);
}

TEST(RunRegistry, AppendAndOutcomeOfAnUnknownRunDoNothing) {
  runs::Registry reg;
  const auto a = reg.create("p", "b", "c");
  const auto b = reg.create("p", "b2", "c");
  EXPECT_EQ(a.id, "run_000001");
  EXPECT_EQ(b.id, "run_000002");
  // This registry has handed out two ids, counting from 1, so the id here belongs to no run.
  reg.append_line("run_999999", "x");
  reg.set_outcome("run_999999", "ok", true, 0, std::nullopt);
  EXPECT_EQ(reg.lookup(a.id)->output, "");
  EXPECT_TRUE(reg.running_of("p", "b"));
  reg.set_outcome(a.id, "ok", true, 0, std::nullopt);
  EXPECT_FALSE(reg.running_of("p", "b"));

  // The registry's lazily cut tail shows exactly what cutting after every line shows.
  runs::BlockRun ref;
  const auto id = reg.create("p", "long", "c").id;
  std::uint32_t seed = 7;
  for (int i = 0; i < 4000; ++i) {
    // A fixed seed and unsigned wrap-around give the same line lengths, 0 to 399, on every run.
    seed = seed * 1103515245u + 12345u;
    std::string line(seed % 400, 'a' + i % 26);
    // Ends every third line with a three-byte and a two-byte character, so that a cut may fall
    // near or inside one.
    if (i % 3 == 0) line += "\xE2\x82\xAC\xC3\xA9";
    runs::append_output(ref, line);
    reg.append_line(id, line);
    // Looked up only now and then, so many lines gather between reads; looking after each line
    // would hide differences in the delayed cut.
    if (i % 97 == 0 || i == 3999) {
      const auto got = reg.lookup(id);
      ASSERT_EQ(got->output, ref.output) << i;
      ASSERT_EQ(got->truncated, ref.truncated) << i;
    }
  }
  // Shows that the cap was passed; otherwise the comparisons above would not have covered cutting.
  EXPECT_TRUE(ref.truncated);

  // A single line longer than the cap leaves nothing half-shown.
  runs::BlockRun run;
  runs::append_output(run, std::string(runs::kOutputCap + 10, 'x'));
  EXPECT_TRUE(run.truncated);
  EXPECT_EQ(run.output, "");
}

TEST(RunRegistry, AnOwnersRunsAreListedByTheirStartAndNoOtherOwners) {
  runs::Registry reg;
  const auto first = reg.create("p1", "build", "c");
  // "p10" begins with "p1", so a plain text prefix match would wrongly list this run.
  reg.create("p10", "build", "c");
  const auto second = reg.create("p1", "test", "c");
  reg.set_outcome(first.id, "failed", true, 1, std::nullopt);
  const auto listed = reg.list_with_prefix("p1");
  ASSERT_EQ(listed.size(), 2u);  // p10's run is not p1's
  EXPECT_EQ(listed[0].id, first.id);
  EXPECT_EQ(listed[1].id, second.id);
  EXPECT_TRUE(reg.list_with_prefix("p").empty());
  EXPECT_FALSE(reg.running_of("p1", "build"));  // finished: not running
  EXPECT_TRUE(reg.running_of("p1", "test"));
  EXPECT_TRUE(state::make("/projects")->runs);  // the state's run registry
}

}  // namespace
}  // namespace rez::exec
