// The launch of a batch-script agent under Windows rules, decided on Linux:
// a set of file names stands in for the Windows disk and its PATH search;
// the launch folder is real, on disk.
#include "seats/seats/launcher.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/testing/testing.hpp"
#include "proc/launch/launch.hpp"

namespace seats = rez::seats;
namespace launch = rez::launch;
using Env_launcher = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

namespace {

// A Windows disk of file names compared without case, with its searches.
struct WindowsDisk {
  // Full Windows paths that count as existing. An empty set means every lookup fails, which the
  // "not found" case relies on.
  std::set<std::string> files;
  std::vector<std::string> searched;  // the PATH values looked on

  // The probe captures `this`, so the disk must outlive each context taken from it. It looks
  // through the whole set with same_name rather than with a set lookup, because a lookup would
  // compare case.
  launch::LaunchContext context() {
    launch::LaunchContext c;
    // The order carries weight: .exe stands before .cmd, and the case with both codex.exe and
    // codex.cmd expects the .exe to be chosen.
    c.pathext = {".com", ".exe", ".bat", ".cmd"};
    c.windows = true;
    c.cmd = "C:\\Windows\\System32\\cmd.exe";
    c.cwd = "C:\\work";
    c.probe = [this](const std::string& p) {
      for (const auto& f : files)
        if (launch::same_name(f, p, true)) return true;
      return false;
    };
    return c;
  }
  // Both the search and its log work on this disk through `this`, so the rules must not outlive
  // it. The log grows with each search and is never cleared.
  seats::LaunchRules rules() {
    seats::LaunchRules r;
    r.windows = true;
    r.find = [this](std::string_view name, std::string_view path) {
      // Logged before the search runs, so a search that finds nothing still differs from no search
      // at all.
      searched.emplace_back(path);
      auto ctx = context();
      return launch::search_path(name, launch::split_path_var(path, true), ctx, ctx.probe);
    };
    // A folder no case names in its own PATH, so seeing it in the log proves that the fallback was
    // taken.
    r.fresh_path = [] { return std::string("C:\\fresh"); };
    return r;
  }
};

}  // namespace

TEST(BatchLauncher, WhoRunsThroughCmd) {
  struct Case {
    const char* what;
    const char* program;
    Env_launcher env;
    std::set<std::string> files;
    bool through_cmd;
    const char* searched;  // the PATH looked on, or null: no search
  } cases[] = {
      {"found on PATH as a .cmd", "claude", {{"PATH", "C:\\npm"}}, {"C:\\npm\\claude.cmd"}, true, "C:\\npm"},
      {"found as an .exe", "claude", {{"PATH", "C:\\bin"}}, {"C:\\bin\\claude.exe"}, false, "C:\\bin"},
      {"the .exe beside a .cmd is preferred", "codex", {{"PATH", "C:\\b"}}, {"C:\\b\\codex.cmd", "C:\\b\\codex.exe"},
       false, "C:\\b"},
      {"not found: started as it is", "gemini", {{"PATH", "C:\\bin"}}, {}, false, "C:\\bin"},
      {"the environment's PATH spelt Path", "claude", {{"Path", "C:\\npm"}}, {"C:\\npm\\claude.cmd"}, true, "C:\\npm"},
      {"no PATH: a fresh user PATH", "claude", {{"HOME", "C:\\u"}}, {"C:\\fresh\\claude.bat"}, true, "C:\\fresh"},
      {"a .CMD by its own name, without a search", "C:\\tools\\AGENT.CMD", {{"PATH", "C:\\bin"}}, {}, true, nullptr},
  };
  for (auto& c : cases) {
    // A new disk for each row starts with an empty log. In the first row PATH is C:\npm, the
    // search finds claude.cmd there, the answer is true and the log holds just C:\npm.
    WindowsDisk disk{c.files};
    EXPECT_EQ(seats::runs_through_cmd(c.program, c.env, disk.rules()), c.through_cmd) << c.what;
    // Comparing the whole list also checks that one decision costs exactly one search. It must
    // come after the call above, which fills the log.
    if (c.searched) EXPECT_EQ(disk.searched, std::vector<std::string>{c.searched}) << c.what;
    else EXPECT_TRUE(disk.searched.empty()) << c.what;
  }
  // Other platforms start every program as it is, a .cmd included.
  WindowsDisk npm{{"C:\\npm\\claude.cmd"}};
  // Only the flag differs from the Windows rules, and the disk still holds claude.cmd, so the two
  // false answers below come from the platform and not from a failed search.
  auto linux_rules = npm.rules();
  linux_rules.windows = false;
  EXPECT_FALSE(seats::runs_through_cmd("agent.cmd", {{"PATH", "C:\\npm"}}, linux_rules));
  EXPECT_FALSE(seats::runs_through_cmd("claude", {{"PATH", "C:\\npm"}}, linux_rules));
}

TEST(BatchLauncher, ArgumentsAreCarriedIntoTheSeatsLaunchFolder) {
  rez::testing::TempDir t;
  WindowsDisk disk{{"C:\\npm\\claude.cmd"}};
  const Env_launcher env{{"PATH", "C:\\npm"}};
  // The line break and the & are what make this text unfit for a cmd.exe command line.
  const std::string prompt = "You are w1.\nWork in the repo & report.";
  const Args args{"--append-system-prompt", prompt, "--model", "opus"};

  auto got = seats::launcher_args(t.path(), "w1", "claude", args, env, disk.rules());
  ASSERT_TRUE(got) << got.error();
  // The number matches the option's place in the list: 0 here, and 1 for --settings after exec in
  // the orchestration test.
  const auto file = t.path() / ".rez-catalog" / "launch" / "w1" / "append-system-prompt-0.md";
  // The option changes its name along with its value, to the form that takes a file. The
  // --settings option in the orchestration test keeps its name and just gets the path.
  EXPECT_EQ(*got, (Args{"--append-system-prompt-file", file.string(), "--model", "opus"}));
  EXPECT_EQ(rez::testing::read_file(file), prompt);

  // What is then started: cmd.exe with one quoted line for the script.
  auto ctx = disk.context();
  // A Windows path is written by hand because the real one above is a Linux path. The space in
  // "opus 4" and the percent sign in "100%" each call for quoting.
  const Args carried{"--append-system-prompt-file", "C:\\r\\.rez-catalog\\launch\\w1\\append-system-prompt-0.md",
                     "--model", "opus 4", "100%"};
  const auto run = launch::plan("claude", carried, {"C:\\npm"}, ctx);
  ASSERT_EQ(run.kind, launch::Invocation::Kind::CommandLine) << run.message;
  EXPECT_EQ(run.program, "C:\\Windows\\System32\\cmd.exe");
  // The outer pair of quotes wraps the whole script line, which /s makes cmd.exe strip. Plain
  // arguments stay bare. After the percent sign of 100% comes %cd:~,%, an empty slice of a
  // variable, so that the sign cannot open a variable name of its own.
  EXPECT_EQ(run.command_line,
            "\"C:\\Windows\\System32\\cmd.exe\" /e:ON /v:OFF /d /s /c \"\"C:\\npm\\claude.cmd\" "
            "--append-system-prompt-file C:\\r\\.rez-catalog\\launch\\w1\\append-system-prompt-0.md --model "
            "\"opus 4\" \"100%%cd:~,%\"\"");

  // An .exe keeps its arguments, whatever they hold; nothing is written.
  WindowsDisk exe{{"C:\\bin\\claude.exe"}};
  // The same arguments, line break included, so the kind of program found is what makes the
  // difference.
  auto kept = seats::launcher_args(t.path(), "w2", "claude", args, {{"PATH", "C:\\bin"}}, exe.rules());
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, args);
  EXPECT_FALSE(std::filesystem::exists(t.path() / ".rez-catalog" / "launch" / "w2"));
}

TEST(BatchLauncher, AnOrchestrationAgentsCommandAndItsRefusal) {
  rez::testing::TempDir t;
  WindowsDisk disk{{"C:\\npm\\codex.cmd"}};
  seats::AgentCommand cmd{"codex (node n1)", "codex", {"exec", "--settings", "{\"a\":\"&\"}"}};
  // No value means success, and the command has then been rewritten in place.
  EXPECT_EQ(seats::batch_launcher_command(t.path(), "orch-1-n1", cmd, {{"PATH", "C:\\npm"}}, disk.rules()),
            std::nullopt);
  const auto file = t.path() / ".rez-catalog" / "launch" / "orch-1-n1" / "settings-1.json";
  EXPECT_EQ(cmd.args, (Args{"exec", "--settings", file.string()}));

  const Args bad{"exec", "a line\nand another"};
  seats::AgentCommand refused{"codex (node n2)", "codex", bad};
  // Arguments are counted from 1 here, so exec is argument 1. The excerpt stops at the line break,
  // and the message names the agent by its label, not its program.
  EXPECT_EQ(seats::batch_launcher_command(t.path(), "orch-1-n2", refused, {{"PATH", "C:\\npm"}}, disk.rules()),
            "its arguments cannot be given to codex (node n2): argument 2 (a line\u2026): an argument holds a line "
            "break, which cmd.exe would read as the end of the command, so a .cmd program cannot be given it");
  // A refusal leaves the command as it was.
  EXPECT_EQ(refused.args, bad);
}
