// Check runs opened and closed in a real checks.json, declared checks
// resolved against a real repository folder, and checks run as real
// children: exit codes, tails, time limits that end the whole group.
#include <gtest/gtest.h>

#include <cstdlib>

#include <chrono>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "base/time/time.hpp"
#include "planning/verify/check_exec.hpp"
#include "planning/verify/check_launch.hpp"
#include "planning/verify/check_runs.hpp"
#include "files/run_scripts/discover.hpp"
#include "terminals/terminal_scope/scope.hpp"

namespace rez::checks {
namespace {

namespace fs = std::filesystem;

// The steps share one checks.json, so the ids and counts further down depend on the runs opened
// before them. The file is then replaced by hand twice, to reach states that begin_run and
// finish_run would take eleven minutes or a damaged document to produce.
TEST(CheckRuns, BeginFinishRetentionAndLostRuns) {
  testing::TempDir t;
  fs::create_directories(t.path() / "p1");
  auto first = begin_run(t.path(), "p1", NewRun{"unit", "test", "custom:.:test", "sh t.sh", std::nullopt});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->id, "chk_001");
  auto running = find_running(t.path(), "p1", "unit");
  // Two layers are tested: the load worked, and the optional inside it holds a run.
  ASSERT_TRUE(running && *running);
  EXPECT_EQ((*running)->id, "chk_001");
  auto done = finish_run(t.path(), "p1", FinishedRun{"chk_001", {"boom"}, 1, 12400});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->exit_code, 1);
  EXPECT_EQ(done->tail, std::vector<std::string>{"boom"});
  EXPECT_FALSE(find_running(t.path(), "p1", "unit").value());
  // An unknown id is refused before anything is saved, so the finished chk_001 stays as it was.
  EXPECT_EQ(finish_run(t.path(), "p1", FinishedRun{"chk_999", {}, 0, 1}).error().message,
            "check run chk_999 vanished before it finished");
  // find_running saw the mark only because loading sets it; each writer clears it before saving,
  // so the text on disk does not carry it.
  EXPECT_EQ(testing::read_file(runs_path(t.path(), "p1")).find("stillRunning"), std::string::npos);

  // 24 more runs of unit and one of lint: unit keeps its newest 20.
  begin_run(t.path(), "p1", NewRun{"lint", "lint", "custom:.:lint", "x", std::nullopt}).value();
  // Each round opens and closes a run, and it is the closing that prunes. The lint run stays open
  // throughout and must survive, since only runs of the finished check are counted.
  for (int i = 0; i < 24; ++i) {
    auto r = begin_run(t.path(), "p1", NewRun{"unit", "test", "custom:.:test", "x", std::nullopt}).value();
    finish_run(t.path(), "p1", FinishedRun{r.id, {}, 0, 1}).value();
  }
  auto doc = load_runs(t.path(), "p1").value();
  // Numbers go to unit (1), lint (2) and the 24 rounds (3 to 26). Unit therefore had 25 runs and
  // loses chk_001 and chk_003 to chk_006, leaving chk_007 to chk_026. Those 20 and the lint run
  // make 21, with lint now in front.
  EXPECT_EQ(doc.next, 26u);
  ASSERT_EQ(doc.runs.size(), 21u);
  EXPECT_EQ(doc.runs.front().check_id, "lint");
  EXPECT_EQ(doc.runs[1].id, "chk_007");
  EXPECT_EQ(doc.runs.back().id, "chk_026");

  // A run left open 661 s ago loads as lost; one opened 600 s ago as running.
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  // Neither run has a finishedAt, so age alone decides. 661 s is just past the limit of 660 s and
  // can only grow older before the load, while 600 s leaves a minute of slack for a slow machine.
  testing::write_file(runs_path(t.path(), "p1"),
                      R"({"next":2,"runs":[{"id":"chk_001","checkId":"a","kind":"test","scriptId":"s","startedAt":")" +
                          time::rfc3339_from_unix_secs(now - 661) +
                          R"(","display":"d"},{"id":"chk_002","checkId":"b","kind":"test","scriptId":"s","startedAt":")" +
                          time::rfc3339_from_unix_secs(now - 600) + R"(","display":"d"}]})");
  doc = load_runs(t.path(), "p1").value();
  EXPECT_EQ(doc.runs[0].finished_at, doc.runs[0].started_at);
  EXPECT_EQ(doc.runs[0].tail.back(), "!! lost — the app restarted before this run finished");
  EXPECT_TRUE(doc.runs[1].still_running);
  EXPECT_TRUE(find_running(t.path(), "p1", "b").value());
  // This run lacks required fields such as checkId and startedAt, so reading the document fails
  // and begin_run returns before it reaches the save.
  testing::write_file(runs_path(t.path(), "p1"), R"({"runs":[{"id":"x"}]})");
  EXPECT_NE(begin_run(t.path(), "p1", NewRun{"a", "t", "s", "d", std::nullopt}).error().message.find(
                "does not parse"),
            std::string::npos);
  EXPECT_EQ(testing::read_file(runs_path(t.path(), "p1")), R"({"runs":[{"id":"x"}]})") << "never written over";
}

// Only the process is filled in and meta keeps its defaults, so the scripts expected below all
// come from the files written into the repository folder.
project::Project project_with(std::map<std::string, project::CheckSpec> checks) {
  project::Project p;
  p.process = project::ProcessSpec{};
  p.process->checks = std::move(checks);
  return p;
}

// The three files give scripts with ids of the form source, folder and name, such as
// package.json:.:test, package.json:apps/web:test and custom:.:unit. Two scripts share the name
// "test" on purpose, while "lint" exists once, so both the ambiguous and the unique outcome can be
// reached.
TEST(CheckLaunch, DeclaredChecksAndTheirScripts) {
  testing::TempDir t;
  const fs::path repo = t.path() / "repo";
  testing::write_file(repo / "package.json", R"({"scripts":{"test":"vitest","lint":"eslint .","deploy":"wrangler deploy"}})");
  testing::write_file(repo / "apps/web/package.json", R"({"scripts":{"test":"jest"}})");
  testing::write_file(repo / ".rez/run.json",
                      R"({"scripts":[{"id":"unit","command":"sh check.sh"},{"id":"ship","command":"x","guarded":true}]})");
  const auto pr = project_with({{"unit", {"custom:.:unit", "test", true}}, {"lint", {" lint ", std::nullopt, false}}});
  // The declared ids are listed in key order, lint before unit, not in the order they were written
  // above.
  EXPECT_EQ(check_by_id(pr, "nope").error().message,
            "no check 'nope' in this project's process — declared: lint, unit. Add one with PATCH "
            "/api/projects/:id/process {checks: {nope: {script: <run-script id>}}}");
  // A project without any process is answered like one that declares no checks, not treated as a
  // separate failure.
  EXPECT_TRUE(check_by_id(project::Project{}, "x").error().message.starts_with(
      "no check 'x' in this project's process — declared: (none). "));
  // Each row is a check's script text, its own kind and the outcome. "package.json:apps/web:lint"
  // matches no full id, so the name lint is sought within package.json and found at the root.
  // "custom:.:lint" stays within custom and finds nothing, although package.json has a lint.
  // "quality" names no script and is found through its kind. "deploy" is refused like "ship"
  // although its file sets no guarded flag.
  struct Case {
    std::string script;
    std::optional<std::string> kind;
    std::string id_or_error;
  } cases[] = {
      {"custom:.:unit", std::nullopt, "custom:.:unit"},
      {" lint ", std::nullopt, "package.json:.:lint"},
      {"package.json:apps/web:lint", std::nullopt, "package.json:.:lint"},
      {"custom:.:lint", std::nullopt,
       "check 'c' has no script — nothing is named 'lint' and nothing is of kind 'lint'; add one to package.json or "
       ".rez/run.json, or point the check at another"},
      {"test", std::nullopt,
       "check 'c' names run script 'test', and this repository has 2 named 'test' — point the check at one full id: "
       "package.json:.:test, package.json:apps/web:test"},
      {"quality", std::string("lint"), "package.json:.:lint"},
      {"deploy", std::nullopt,
       "check 'c' names run script 'package.json:.:deploy', which is guarded (a production step): only a person "
       "starts it, with Run in its tab, so a check or an automation cannot run it"},
      {"custom:.:ship", std::nullopt,
       "check 'c' names run script 'custom:.:ship', which is guarded (a production step): only a person starts it, "
       "with Run in its tab, so a check or an automation cannot run it"},
  };
  for (const auto& c : cases) {
    // The id on success and the message on failure go through one comparison, so a row that
    // wrongly succeeds or fails shows what came back instead.
    auto got = resolve_command("c", project::CheckSpec{c.script, c.kind, false}, pr.meta, repo);
    EXPECT_EQ(got ? got->id : got.error().message, c.id_or_error) << c.script;
  }
  auto unit = resolve_command("unit", pr.process->checks.at("unit"), pr.meta, repo).value();
  // The command text is handed to bash whole; -e makes the script stop at its first failing
  // command, so that a failure in the middle is not hidden by a later success.
  EXPECT_EQ(unit.argv, (std::vector<std::string>{"bash", "-ec", "sh check.sh"}));
  EXPECT_EQ(run_kind(pr.process->checks.at("unit"), unit), "test") << "the check's own kind";
  // The lint check is paired with the unit script on purpose: it declares no kind, so the answer
  // has to be that script's kind, "other".
  EXPECT_EQ(run_kind(pr.process->checks.at("lint"), unit), "other") << "else the script's";
  // A script of blanks is empty once trimmed, which counts as naming none.
  EXPECT_EQ(script_or_default(project::CheckSpec{"  ", std::nullopt, false}, pr), "test");
  // A name can fit two kinds: here the watch part outweighs the type check part, and the capital
  // letter makes no difference. A name that fits none, such as e2e, is "other".
  EXPECT_EQ(run_scripts::kind_of_name("Typecheck:watch"), "dev");
  EXPECT_EQ(run_scripts::kind_of_name("tsc"), "typecheck");
  EXPECT_EQ(run_scripts::kind_of_name("e2e"), "other");
}

// A check's child gets the test-worker cap unless its own variables set one.
TEST(CheckExec, TheTestWorkerCapReachesTheChild) {
  testing::TempDir t;
  // Static because the function given below captures nothing and could not reach a local variable.
  static std::string asked;
  set_test_worker_limit([](std::string_view reason) {
    asked = std::string(reason);
    return std::vector<std::pair<std::string, std::string>>{{"VITEST_MAX_WORKERS", "3"}};
  });
  const std::vector<std::string> argv{"/bin/sh", "-c", "echo \"w=$VITEST_MAX_WORKERS\""};
  // The child prints the cap it was given, and the function records why it was asked; without a
  // reason from the caller that is "a check run".
  EXPECT_EQ(execute(std::chrono::seconds(10), argv, t.path(), {}, true, "Rez check").tail,
            (std::vector<std::string>{"w=3"}));
  EXPECT_EQ(asked, "a check run");
  // The longer call adds a grace time and a reason, and the reason has to arrive at the function
  // unchanged.
  EXPECT_EQ(execute(std::chrono::seconds(10), argv, t.path(), {}, true, "Rez check", std::chrono::milliseconds(5000),
                    "the project's checks")
                .tail,
            (std::vector<std::string>{"w=3"}));
  EXPECT_EQ(asked, "the project's checks");
  EXPECT_EQ(execute(std::chrono::seconds(10), argv, t.path(), {{"VITEST_MAX_WORKERS", "7"}}, true, "Rez check").tail,
            (std::vector<std::string>{"w=7"}));
  // Clears the function, which is shared by the whole process; left set, it would also cap the
  // children of later tests. The next run shows that no cap is passed any more.
  set_test_worker_limit(nullptr);
  EXPECT_EQ(execute(std::chrono::seconds(10), argv, t.path(), {}, true, "Rez check").tail,
            (std::vector<std::string>{"w="}));
}

TEST(CheckExec, ExitCodesTailsAndTimeLimits) {
  testing::TempDir t;
  // Standard output and standard error both land in the tail, and the exit code comes through as
  // the shell gave it.
  auto red = execute(std::chrono::seconds(10), {"/bin/sh", "-c", "echo boom; echo err >&2; exit 3"}, t.path(), {}, false, "Rez check");
  EXPECT_EQ(red.exit_code, 3);
  EXPECT_EQ(red.tail, (std::vector<std::string>{"boom", "err"}));
  auto many = execute(std::chrono::seconds(10), {"/bin/sh", "-c", "seq 1 1000; echo \"$CI $NO_COLOR $X\""}, t.path(),
                      {{"X", "x"}, {"NO_COLOR", "0"}}, false, "Rez check");
  // The child prints 1001 lines, 1000 numbers and one of variables. A tail that starts at 802
  // holds 199 numbers and that last line, 200 in all. The last line also shows that CI is set
  // without being asked for and that the caller's NO_COLOR of 0 is kept.
  ASSERT_EQ(many.tail.size(), kTailLines);
  EXPECT_EQ(many.tail.front(), "802");
  EXPECT_EQ(many.tail.back(), "1 0 x");
  // A child (and the one it started) past the limit ends with its group.
  const fs::path mark = t.path() / "survived";
  // The background part would create the mark after 3 s, but the limit falls at 1.5 s while the
  // shell waits in sleep 30. Killing the shell alone would leave that part alive, so the mark
  // tells whether the whole group was ended.
  auto slow = execute(std::chrono::milliseconds(1500), {"/bin/sh", "-c", "(sleep 3; touch '" + mark.string() + "') & sleep 30"},
                      t.path(), {}, false, "Rez check");
  EXPECT_FALSE(slow.exit_code);
  EXPECT_TRUE(slow.timed_out);
  // The limit of 1500 ms is reported in whole seconds, rounded down to 1.
  EXPECT_EQ(slow.tail.back(), "!! timed out after 1 s and was killed");
  // A grandchild that keeps the pipes open does not hold the run past its grace.
  auto held = execute(std::chrono::seconds(20), {"/bin/sh", "-c", "setsid sleep 5 & echo done"}, t.path(), {}, false,
                      "Rez check", std::chrono::milliseconds(500));
  // The shell itself ended normally, so its exit code counts although setsid put the sleeper in a
  // session of its own, still holding the output open. Only the reading is cut off, after the 500
  // ms of grace, and the tail says so.
  EXPECT_EQ(held.exit_code, 0);
  EXPECT_LT(held.duration_ms, 10000u);
  EXPECT_EQ(held.tail, (std::vector<std::string>{"done", "!! the output was still open after the program ended (a "
                                                         "process it started holds it); the rest is not shown"}));
  // Both streams in one tail, in the order they came.
  auto mixed = execute(std::chrono::seconds(10), {"/bin/sh", "-c", "echo a; sleep 0.2; echo b >&2; sleep 0.2; printf c"},
                       t.path(), {}, false, "Rez check");
  EXPECT_EQ(mixed.tail, (std::vector<std::string>{"a", "b", "c"}));
  // A program that cannot be started is an outcome like any other: no exit code and one line that
  // says why.
  auto none = execute(std::chrono::seconds(1), {"/no/such/program"}, t.path(), {}, true, "Rez check");
  EXPECT_FALSE(none.exit_code);
  ASSERT_EQ(none.tail.size(), 1u);
  EXPECT_TRUE(none.tail[0].starts_with("!! could not start `/no/such/program`: ")) << none.tail[0];
  // The slow run took at least 1.5 s, and these 2 s bring the time since its start past the 3 s at
  // which a surviving child would have made the mark. Checked sooner, a missing file would prove
  // nothing.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(fs::exists(mark)) << "the background child was ended with the group";
  // An empty command is answered with a line in the tail, without a child being started.
  EXPECT_EQ(execute(std::chrono::seconds(1), {}, t.path(), {}, false, "Rez check").tail,
            (std::vector<std::string>{"!! the script has no command"}));
}

// Output that is long in its lines or in all: each line keeps its first
// 4 KiB and says it was cut, and a run keeps at most 64 KiB of its tail, so
// a check printing ten 1 MB lines adds a few tens of KB to checks.json.
TEST(CheckExec, LongLinesAreCutAndTheTailIsBounded) {
  testing::TempDir t;
  // Builds the line expected after a cut. The count is of the whole line in bytes, not of the part
  // kept, and leaves out the line feed.
  const auto cut = [](std::string head, std::size_t all) {
    return head + " \u2026 (cut: the line had " + std::to_string(all) + " bytes)";
  };
  const std::string a4096(4096, 'a');
  // In the second case 4095 letters, the two bytes of the accented one and "xyz" make 4100 bytes.
  // Cutting at 4096 would keep half a character, so the cut falls back to 4095.
  struct Case {
    std::string script;
    std::vector<std::string> tail;
  } cases[] = {
      // Exactly 4 KiB is whole; a byte more is cut.
      {"head -c 4096 /dev/zero | tr '\\0' a; echo; head -c 4097 /dev/zero | tr '\\0' a; echo",
       {a4096, cut(a4096, 4097)}},
      // The cut never splits a character: "é" would straddle byte 4096.
      {"head -c 4095 /dev/zero | tr '\\0' a; printf '\\303\\251xyz\\n'", {cut(std::string(4095, 'a'), 4100)}},
      // A long last line without its line feed, beside a short line on the other stream.
      {"echo short >&2; head -c 100000 /dev/zero | tr '\\0' b", {"short", cut(std::string(4096, 'b'), 100000)}},
  };
  for (const auto& c : cases) {
    auto o = execute(std::chrono::seconds(20), {"/bin/sh", "-c", c.script}, t.path(), {}, true, "Rez check");
    EXPECT_EQ(o.exit_code, 0) << c.script;
    EXPECT_EQ(o.tail, c.tail) << c.script;
  }

  // 300 lines of 1,000 bytes: the newest 65 fit in 64 KiB.
  auto many = execute(std::chrono::seconds(20),
                      {"/bin/sh", "-c", "i=1; while [ $i -le 300 ]; do printf '%04d%0996d\\n' $i 0; i=$((i+1)); done"},
                      t.path(), {}, true, "Rez check");
  EXPECT_EQ(many.tail.size(), 65u);
  // front() and back() on an empty vector are undefined, so the lines are looked at only when
  // there are any.
  if (!many.tail.empty()) {
    EXPECT_TRUE(many.tail.front().starts_with("0236")) << many.tail.front().substr(0, 8);
    EXPECT_TRUE(many.tail.back().starts_with("0300")) << many.tail.back().substr(0, 8);
  }

  // Ten lines of 1 MB each, kept as a run of a project.
  fs::create_directories(t.path() / "p1");
  auto run = begin_run(t.path(), "p1", NewRun{"unit", "test", "custom:.:test", "sh t.sh", std::nullopt});
  ASSERT_TRUE(run) << run.error().message;
  // Measured once the run is open, so the growth found below comes from closing it, nearly all of
  // it the tail.
  const auto before = fs::file_size(runs_path(t.path(), "p1"));
  auto big = execute(std::chrono::seconds(60),
                     {"/bin/sh", "-c", "i=0; while [ $i -lt 10 ]; do head -c 1048576 /dev/zero | tr '\\0' x; echo; i=$((i+1)); done"},
                     t.path(), {}, true, "Rez check");
  EXPECT_EQ(big.exit_code, 0);
  // Cut to 4096 bytes and a short note, ten lines come to about 41 KB. That is under the 64 KiB a
  // run may keep, so none is dropped, and the 100 KiB allowed below leaves room for the JSON
  // around them.
  EXPECT_EQ(big.tail.size(), 10u);
  for (const auto& line : big.tail)
    EXPECT_EQ(line, cut(std::string(4096, 'x'), 1048576)) << line.size() << " bytes";
  ASSERT_TRUE(finish_run(t.path(), "p1", FinishedRun{run->id, big.tail, big.exit_code, big.duration_ms}));
  const auto after = fs::file_size(runs_path(t.path(), "p1"));
  EXPECT_LE(after - before, 100u * 1024) << "checks.json grew from " << before << " to " << after << " bytes";
}

// A variable of this process set for one test and put back after it.
struct ChecksTestEnv {
  std::string name;
  std::optional<std::string> old;
  ChecksTestEnv(std::string n, const char* value) : name(std::move(n)) {
    // Read and copied before the new value is set, as the text getenv points to may not outlive
    // that change.
    if (const char* v = std::getenv(name.c_str())) old = v;
    rez::env::set_process(name.c_str(), value);
  }
  ~ChecksTestEnv() {
    // A variable that did not exist is removed again; setting it to an empty text would leave it
    // visible to later tests.
    if (old) rez::env::set_process(name.c_str(), old->c_str());
    else rez::env::unset_process(name.c_str());
  }
};

// What a check's child sees of the service's environment, and what it prints
// that is not valid text.
TEST(CheckExec, ChildEnvironmentAndBadBytes) {
  testing::TempDir t;
  // These stay set until the test ends and are what the child could inherit. An empty place in its
  // printed line means that the variable did not get through.
  ChecksTestEnv token("MACHINE_TOKEN", "m-secret");
  ChecksTestEnv api("REZ_API_TOKEN", "a-secret");
  ChecksTestEnv vault("REZ_VAULT_ADDR", "v-secret");
  ChecksTestEnv editor("EDITOR", "vi");
  ChecksTestEnv lc("LC_ALL", "C");
  ChecksTestEnv scope("REZ_CHECK_SCOPE", "off");
  const std::vector<std::string> show = {
      "/bin/sh", "-c", "echo \"m=$MACHINE_TOKEN a=$REZ_API_TOKEN v=$REZ_VAULT_ADDR e=$EDITOR l=$LC_ALL ci=$CI\""};
  // The first two rows differ only in plain: a plain run also loses EDITOR but keeps LC_ALL. The
  // third shows that a caller can change CI but cannot pass the two credentials in, and the fourth
  // that a caller's EDITOR reaches even a plain run.
  struct Case {
    bool plain;
    std::map<std::string, std::string> env;
    std::string line;
  } cases[] = {
      {false, {}, "m= a= v= e=vi l=C ci=1"},
      {true, {}, "m= a= v= e= l=C ci=1"},
      // The caller's own variables win, except the two credentials.
      {false, {{"CI", "0"}, {"MACHINE_TOKEN", "x"}, {"REZ_API_TOKEN", "y"}}, "m= a= v= e=vi l=C ci=0"},
      {true, {{"EDITOR", "nano"}}, "m= a= v= e=nano l=C ci=1"},
  };
  for (const auto& c : cases) {
    auto o = execute(std::chrono::seconds(10), show, t.path(), c.env, c.plain, "Rez check");
    EXPECT_EQ(o.tail, std::vector<std::string>{c.line}) << c.plain;
  }
  // Names are compared with their case, so "Path" is refused where "PATH" is allowed. EDITOR is
  // refused here, in line with the plain rows above.
  EXPECT_TRUE(child_env_allowed("PATH") && child_env_allowed("LC_CTYPE") && !child_env_allowed("Path") &&
              !child_env_allowed("EDITOR"));
  // A bad byte neither stops the reading nor the child: every line comes.
  auto bad = execute(std::chrono::seconds(10), {"/bin/sh", "-c", "printf 'a\\377b\\n'; seq 1 3000 | tail -n 2"},
                     t.path(), {}, true, "Rez check");
  EXPECT_EQ(bad.exit_code, 0);
  // Octal 377 is byte 0xFF, which no UTF-8 text contains, so it becomes the replacement character,
  // bytes EF BF BD. The literal is split before "b" because b is a hex digit and would be read as
  // part of the escape.
  EXPECT_EQ(bad.tail, (std::vector<std::string>{"a\xEF\xBF\xBD" "b", "2999", "3000"}));
}


// A scoped start whose scope tool cannot reach the user manager is noted and
// run once more plainly; the plain run's outcome is the result.
TEST(CheckExec, AScopeThatCannotBeMadeRunsThePlainCommand) {
  testing::TempDir t;
  const fs::path bin = t.path() / "bin", log = t.path() / "scope.log";
  // This replacement tool logs its arguments and succeeds only when the last one is "true". The
  // availability probe therefore passes, while a real command fails with the message of a user
  // manager that cannot be reached.
  testing::write_file(bin / "systemd-run",
                      "#!/bin/sh\necho \"$@\" >> '" + log.string() +
                          "'\nfor a; do last=$a; done\n[ \"$last\" = true ] && exit 0\n"
                          "echo 'Failed to connect to bus: No such file or directory' >&2\nexit 1\n");
  fs::permissions(bin / "systemd-run", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The folder goes in front of the existing PATH, so this systemd-run is found before an
  // installed one while sh and the other tools stay reachable.
  ChecksTestEnv on_path("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
  ChecksTestEnv scope("REZ_CHECK_SCOPE", "on");
  // Without a passing probe the command could go straight to the plain start, and the fallback
  // would not be tested.
  ASSERT_TRUE(terminal_scope::probe().available);
  auto o = execute(std::chrono::seconds(10), {"/bin/sh", "-c", "echo ran"}, t.path(), {}, false, "Rez check");
  EXPECT_EQ(o.exit_code, 0);
  // The tool's own error text must not show up: the tail belongs to the plain run alone.
  EXPECT_EQ(o.tail, (std::vector<std::string>{"ran"}));
  // The log proves that the scoped start was tried with the label and the command; the right
  // output by itself would not show it.
  const std::string calls = testing::read_file(log);
  EXPECT_NE(calls.find("--description=Rez check"), std::string::npos) << calls;
  EXPECT_NE(calls.find("echo ran"), std::string::npos) << "the first start went through the scope tool: " << calls;
}

}  // namespace
}  // namespace rez::checks
