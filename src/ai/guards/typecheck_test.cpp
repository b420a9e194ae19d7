// The turn check: which files a session edited, the plan of the project's
// own format and type checks over real folders, and the run of that plan
// with real child processes under the one turn-check lock.
#include "ai/guards/typecheck.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::guards {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_file;

// The joiner goes in only once there is text, and entries are not trimmed, so an entry's own
// leading spaces survive. "x" followed by "  src/a.ts" gives "x   src/a.ts": one joining space and
// two of indentation.
std::string joined_typecheck(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The "#!/bin/sh" line lets the file be started directly as a program. fs::permissions replaces
// the whole mode by default, leaving read, write and execute for the owner alone, and it needs the
// file to exist, so the write comes first.
void executable(const fs::path& p, const std::string& text) {
  write_file(p, "#!/bin/sh\n" + text);
  fs::permissions(p, fs::perms::owner_all);
}

// The plan as text: "folder kind | format | check" per group, the folder
// relative to the root.
std::string plan_text(const std::vector<TypecheckGroup>& plan, const fs::path& root) {
  std::string out;
  for (const auto& g : plan) {
    if (!out.empty()) out += "\n";
    // A group at the root itself prints its folder as ".", and a step the plan left unset prints
    // as "-", so ". ts | - | ..." reads as a root group with a type check and no format step.
    out += g.folder.lexically_relative(root).generic_string() + " " + g.kind + " | " +
           (g.format ? joined_typecheck(*g.format) : "-") + " | " + (g.check ? joined_typecheck(*g.check) : "-");
  }
  return out;
}

TEST(TurnTypecheck, ThePlanTakesOnlyWhatTheProjectItselfHasInstalled) {
  struct Case {
    const char* name;
    std::vector<std::string> files;   // created under the root; "x" text unless a tool
    std::vector<std::string> tools;   // node_modules/.bin programs, relative to the root
    std::vector<std::string> edited;  // relative to the root, or absolute
    std::string plan;                 // with R for the root
  };
  // An empty plan text means no group at all, not a group with two missing steps: edited files for
  // which neither a formatter nor a type check is found leave nothing behind. The monorepo case
  // lists packages/b first among the edits yet expects packages/a first, which pins the order of
  // the groups.
  const Case cases[] = {
      {"markdown and python", {"package.json", "tsconfig.json", "a.md", "b.py"}, {"node_modules/.bin/tsc"}, {"a.md", "b.py"}, ""},
      {"a monorepo: two packages, the root's biome for both",
       {"biome.json", "packages/a/package.json", "packages/a/tsconfig.json", "packages/a/x.ts", "packages/b/package.json",
        "packages/b/tsconfig.json", "packages/b/y.tsx"},
       {"node_modules/.bin/biome", "node_modules/.bin/tsc"},
       {"packages/b/y.tsx", "packages/a/x.ts"},
       "packages/a ts | R/node_modules/.bin/biome format --write --no-errors-on-unmatched --files-ignore-unknown=true "
       "R/packages/a/x.ts | R/node_modules/.bin/tsc --noEmit --pretty false -p R/packages/a/tsconfig.json\n"
       "packages/b ts | R/node_modules/.bin/biome format --write --no-errors-on-unmatched --files-ignore-unknown=true "
       "R/packages/b/y.tsx | R/node_modules/.bin/tsc --noEmit --pretty false -p R/packages/b/tsconfig.json"},
      {"only .js edited: no type check, and no formatter config", {"package.json", "tsconfig.json", "a.js"},
       {"node_modules/.bin/tsc"}, {"a.js"}, ""},
      {"only .js edited, with prettier", {"package.json", "tsconfig.json", ".prettierrc", "a.js"},
       {"node_modules/.bin/tsc", "node_modules/.bin/prettier"}, {"a.js"},
       ". ts | R/node_modules/.bin/prettier --write R/a.js | -"},
      {"no tsc installed", {"package.json", "tsconfig.json", "a.ts"}, {}, {"a.ts"}, ""},
      {"a biome config without biome: prettier is not tried", {"package.json", "biome.json", ".prettierrc", "a.ts"},
       {"node_modules/.bin/prettier"}, {"a.ts"}, ""},
      {"the package's own tsc before the root's", {"package.json", "web/package.json", "web/tsconfig.json", "web/a.ts"},
       {"node_modules/.bin/tsc", "web/node_modules/.bin/tsc"}, {"web/a.ts"},
       "web ts | - | R/web/node_modules/.bin/tsc --noEmit --pretty false -p R/web/tsconfig.json"},
      {"files outside the root, missing or folders are dropped", {"package.json", "tsconfig.json", "dir.ts/x"},
       {"node_modules/.bin/tsc"}, {"/etc/hostname.ts", "gone.ts", "dir.ts", "../up.ts"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir t;
    // Links in the temporary path are resolved up front, so the root spliced into the expected
    // text is the same spelling the plan is given.
    const fs::path root = fs::canonical(t.path());
    // Manifests and configs hold just "x", which is not valid JSON, so the expected plans can rest
    // on which files exist but not on their contents. The entry "dir.ts/x" is there to make dir.ts
    // a folder.
    for (const auto& f : c.files) write_file(root / f, "x");
    for (const auto& tool : c.tools) executable(root / tool, "exit 0\n");
    std::vector<fs::path> edited;
    for (const auto& e : c.edited) edited.push_back(e.starts_with("/") ? fs::path(e) : root / e);
    std::string want = c.plan;
    // Only the "R" is replaced and the slash stays, so "R/a.js" becomes the root followed by
    // "/a.js". The position then moves past the inserted root; searching from the old place could
    // match an "R/" inside the root's own path and never finish.
    for (std::size_t at = want.find("R/"); at != std::string::npos; at = want.find("R/", at))
      want.replace(at, 1, root.string()), at += root.string().size();
    EXPECT_EQ(plan_text(typecheck_plan(edited, root), root), want);
  }
}

// A program in node_modules/.bin counts only when it resolves inside the
// checkout: a link out of it is never run.
TEST(TurnTypecheck, AToolLinkedOutOfTheCheckoutIsNotRun) {
  testing::TempDir t;
  const fs::path base = fs::canonical(t.path());
  // The checkout is a subfolder so that "elsewhere" can sit beside it, outside the root but within
  // the same temporary folder.
  const fs::path root = base / "repo";
  for (const char* f : {"package.json", "tsconfig.json", "a.ts"}) write_file(root / f, "x");
  executable(base / "elsewhere/tsc", "exit 0\n");
  fs::create_directories(root / "node_modules/.bin");
  fs::create_symlink(base / "elsewhere/tsc", root / "node_modules/.bin/tsc");
  EXPECT_EQ(plan_text(typecheck_plan({root / "a.ts"}, root), root), "");
  // A link that stays inside is followed.
  fs::remove(root / "node_modules/.bin/tsc");
  executable(root / "tools/tsc", "exit 0\n");
  fs::create_symlink(root / "tools/tsc", root / "node_modules/.bin/tsc");
  // The command keeps the path of the link in node_modules/.bin, not the tools/tsc it resolves to:
  // resolving decides whether the tool counts, not how it is called.
  EXPECT_EQ(plan_text(typecheck_plan({root / "a.ts"}, root), root),
            ". ts | - | " + (root / "node_modules/.bin/tsc").string() + " --noEmit --pretty false -p " +
                (root / "tsconfig.json").string());
}

TEST(TurnTypecheck, TheRegisterTakesFileToolsAndBashTargetsWithinItsBounds) {
  const fs::path cwd = "/w/repo";
  // The register is shared by the whole process and keyed by session, hence the "reg-" names of
  // this test. The session is quoted by the JSON writer, while the input is spliced in as it
  // stands and must be JSON text already.
  auto post = [&](const std::string& session, const std::string& tool, const std::string& input) {
    record_edited_file(*json::parse(R"({"session_id":)" + json::write(json::Value(session)) + R"(,"tool_name":")" + tool +
                                    R"(","tool_input":)" + input + "}"),
                       cwd);
  };
  post("reg-1", "Write", R"({"file_path":"/w/repo/src/a.ts"})");
  post("reg-1", "Edit", R"({"file_path":"src/b.ts"})");
  post("reg-1", "Edit", R"({"file_path":"src/b.ts"})");
  post("reg-1", "NotebookEdit", R"({"notebook_path":"n.ipynb"})");
  // Of the three paths named here just out.ts is expected: a.ts is merely read, and /dev/null is
  // not kept as an edited file.
  post("reg-1", "Bash", R"({"command":"echo x > out.ts && cat a.ts > /dev/null"})");
  post("reg-1", "Read", R"({"file_path":"read.ts"})");
  std::vector<std::string> got;
  for (const auto& p : take_edited_files("reg-1")) got.push_back(p.string());
  EXPECT_EQ(joined_typecheck(got), "/w/repo/src/a.ts /w/repo/src/b.ts /w/repo/n.ipynb /w/repo/out.ts");
  EXPECT_TRUE(take_edited_files("reg-1").empty()) << "taking empties the entry";

  // Posts 410 distinct paths against a bound of 400. The size shows that the bound holds, not
  // which paths were given up.
  for (std::size_t i = 0; i < kEditedPathsMax + 10; ++i)
    post("reg-2", "Write", R"({"file_path":"f)" + std::to_string(i) + R"(.ts"})");
  EXPECT_EQ(take_edited_files("reg-2").size(), kEditedPathsMax);

  // The oldest session goes first once 256 are kept.
  for (std::size_t i = 0; i <= kEditedSessionsMax; ++i) post("reg-s" + std::to_string(i), "Write", R"({"file_path":"x.ts"})");
  // The loop's bound is inclusive, so 257 sessions were posted, one more than fits: reg-s0 makes
  // room, while reg-s1 and the newest, reg-s256, keep their file.
  EXPECT_TRUE(take_edited_files("reg-s0").empty());
  EXPECT_EQ(take_edited_files("reg-s1").size(), 1u);
  EXPECT_EQ(take_edited_files("reg-s" + std::to_string(kEditedSessionsMax)).size(), 1u);
}

TEST(TurnTypecheck, TypeCheckErrorsAreThoseOfTheEditedFiles) {
  // With folder /r the edited file is matched as src/a.ts. The second line names a file not
  // edited, the fourth has no error, and the last names no file; the indented third line is kept
  // with its indentation.
  const std::vector<std::string> lines = {"src/a.ts(1,1): error TS2322: x", "src/other.ts(2,2): error TS1: y",
                                          "  src/a.ts(3,1): error TS7: z", "src/a.ts(4,1): warning only",
                                          "Found 3 errors."};
  EXPECT_EQ(joined_typecheck(tsc_error_lines(lines, {"/r/src/a.ts"}, "/r")),
            "src/a.ts(1,1): error TS2322: x   src/a.ts(3,1): error TS7: z");
}

// A step that never ends, in its own process group with a child of its own.
TypecheckGroup endless_step(const fs::path& folder, const fs::path& pid_file) {
  TypecheckGroup g{folder, "ts", {folder / "a.ts"}, std::nullopt, std::nullopt};
  // The shell puts sleep in the background, writes that child's pid ($!) and waits for it. The pid
  // is thus the grandchild's: killing the shell alone would leave it alive, so its end shows that
  // the whole group was killed.
  g.check = std::vector<std::string>{"sh", "-c", "sleep 60 & echo $! > '" + pid_file.string() + "'; wait"};
  return g;
}

// Polls for at most 500 times 20 ms, ten seconds. That is well short of the step's 60-second
// sleep, so a sleep running out by itself is not mistaken for a kill.
bool gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    // Signal 0 delivers nothing and only asks whether the pid can be signalled.
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself contain ")", so the last one is
    // sought; the state letter follows after a space. In "123 (sleep) Z" that is index 10, then
    // 12. A zombie counts as ended, since it keeps its pid until its parent reaps it.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// One turn's checks at a time: another turn waits within its budget; a
// dropped request kills its step's group and gives up the lock and the
// mark; the service's secrets never reach a step.
TEST(TurnTypecheck, ADroppedRequestEndsItsStepAndGivesUpTheLock) {
  testing::TempDir t;
  const fs::path folder = fs::canonical(t.path());
  const fs::path pid_file = folder / "step.pid";
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  std::vector<TurnCheckResult> first;
  // The thread writes `first`, so it may be read only after the join. The wait below also asks for
  // a non-empty pid file, because the shell creates the file before echo fills it; once filled,
  // the step runs and turn-a holds the lock.
  std::thread held([&] { first = run_turn_checks("turn-a", {endless_step(folder, pid_file)}, folder, 120s, dropped); });
  while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(typecheck_running("turn-a"));

  const auto waited = run_turn_checks("turn-b", {endless_step(folder, folder / "never.pid")}, folder, 1s);
  ASSERT_EQ(waited.size(), 1u);
  // Timing out in the queue leaves ok true, so a turn that never got to check anything is not
  // blocked for it.
  EXPECT_TRUE(waited[0].ok && waited[0].timed_out);
  EXPECT_EQ(joined_typecheck(waited[0].tail), "skipped: another turn's checks held the machine for the whole budget");
  EXPECT_FALSE(fs::exists(folder / "never.pid"));
  EXPECT_FALSE(typecheck_running("turn-b"));

  // The drop has to come before the join, which would otherwise last until the step's sleep ran
  // out.
  dropped->store(true);
  held.join();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].ok) << "a dropped step sends nobody back";
  EXPECT_EQ(joined_typecheck(first[0].tail), kTurnDropped);
  EXPECT_FALSE(typecheck_running("turn-a"));
  EXPECT_TRUE(gone(static_cast<pid_t>(std::stol(testing::read_file(pid_file))))) << "the step's whole group ended";

  // The lock is free again; the next step runs without the service's tokens.
  env::set_process("MACHINE_TOKEN", "machine-secret");
  env::set_process("REZ_API_TOKEN", "terminal-secret");
  env::set_process("REZ_VAULT_ADDR", "http://127.0.0.1:1");
  TypecheckGroup leak{folder, "ts", {folder / "a.ts"}, std::nullopt, std::nullopt};
  // The echoed text has the shape of a type error in the edited a.ts, so it is kept in the tail,
  // and exit status 2 makes the result not ok. The brackets make the absence visible: "[]" means
  // all three variables were empty in the child.
  leak.check = std::vector<std::string>{
      "sh", "-c", "echo \"a.ts(1,1): error TS1: [$MACHINE_TOKEN$REZ_API_TOKEN$REZ_VAULT_ADDR]\"; exit 2"};
  const auto next = run_turn_checks("turn-c", {leak}, folder, 60s);
  // Unset before the assertions, because a failing ASSERT_EQ leaves the test at once and the
  // variables would stay set for later tests in this process.
  env::unset_process("MACHINE_TOKEN");
  env::unset_process("REZ_API_TOKEN");
  env::unset_process("REZ_VAULT_ADDR");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_FALSE(next[0].ok);
  EXPECT_EQ(joined_typecheck(next[0].tail), "a.ts(1,1): error TS1: []");
}

// A request dropped while it waits for the lock gives up its place at once.
TEST(TurnTypecheck, ARequestDroppedWhileWaitingRunsNothing) {
  testing::TempDir t;
  const fs::path folder = fs::canonical(t.path());
  auto first_gone = std::make_shared<std::atomic<bool>>(false);
  std::thread held([&] { (void)run_turn_checks("wait-a", {endless_step(folder, folder / "a.pid")}, folder, 120s, first_gone); });
  while (!fs::exists(folder / "a.pid") || fs::file_size(folder / "a.pid") == 0) std::this_thread::sleep_for(10ms);
  auto second_gone = std::make_shared<std::atomic<bool>>(false);
  std::vector<TurnCheckResult> second;
  std::thread waiting([&] {
    second = run_turn_checks("wait-b", {endless_step(folder, folder / "b.pid")}, folder, 120s, second_gone);
  });
  while (!typecheck_running("wait-b")) std::this_thread::sleep_for(10ms);
  // The mark seen above is set while wait-b still queues, so the drop reaches it before it has the
  // lock. wait-a keeps the lock until further down, so the join can return promptly only if the
  // waiting itself notices the drop.
  second_gone->store(true);
  waiting.join();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(joined_typecheck(second[0].tail), kTurnDropped);
  EXPECT_FALSE(typecheck_running("wait-b"));
  first_gone->store(true);
  held.join();
  // Looked at after wait-a has ended too, so even a freed lock did not start the dropped turn's
  // step.
  EXPECT_FALSE(fs::exists(folder / "b.pid")) << "the waiting turn ran nothing";
}

}  // namespace
}  // namespace rez::guards
