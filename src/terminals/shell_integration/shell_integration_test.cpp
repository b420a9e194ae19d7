// Shell integration: which launches are changed and how, the scripts on
// disk, and a real bash that reports its prompts, commands and folder.
#include "base/env/env.hpp"
#include "terminals/shell_integration/shell_integration.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "terminals/pty/pty.hpp"

namespace si = rez::shell_integration;
using namespace std::chrono_literals;

// Runs a table of launches through apply and compares the arguments and environment it leaves
// behind. apply also writes the scripts, so this test touches the data folder that the process's
// own environment points to.
TEST(ShellIntegration, WhichLaunchesChangeAndHow) {
  // A value inherited from the person running the tests would switch every case off.
  rez::env::unset_process("REZ_SHELL_INTEGRATION");
  const auto dir = si::scripts_dir();
  EXPECT_EQ(dir.parent_path().filename(), "shell-integration");
  EXPECT_TRUE(dir.filename().string().starts_with("v-"));
  // "v-" and 12 hex digits make 14 characters.
  EXPECT_EQ(dir.filename().string().size(), 14u);

  // `kind` is what apply should return, none for a launch it leaves alone; the two _after fields
  // are what the child should then be started with.
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<si::ShellKind> kind;
    std::vector<std::string> args_after;
    std::map<std::string, std::string> env_after;
  } cases[] = {
      {"/bin/sh", {}, {}, std::nullopt, {}, {}},
      {"/usr/bin/bash", {"-c", "true"}, {}, std::nullopt, {"-c", "true"}, {}},
      {"/usr/bin/bash", {}, {}, si::ShellKind::Bash, {"--rcfile", (dir / "rez.bash").string(), "-i"}, {}},
      {"bash.exe", {"-l"}, {}, si::ShellKind::Bash, {"--rcfile", (dir / "rez.bash").string(), "-i"}, {{"REZ_SI_BASH_LOGIN", "1"}}},
      {"bash", {"-l", "--noprofile"}, {}, si::ShellKind::Bash, {"--rcfile", (dir / "rez.bash").string(), "-i"}, {}},
      {"/bin/zsh", {"-l"}, {}, si::ShellKind::Zsh, {"-l"}, {{"ZDOTDIR", (dir / "zsh").string()}}},
      {"zsh", {}, {{"ZDOTDIR", "/mine"}}, si::ShellKind::Zsh, {}, {{"REZ_SI_ZDOTDIR", "/mine"}, {"ZDOTDIR", (dir / "zsh").string()}}},
      {"fish", {"--interactive"}, {}, si::ShellKind::Fish, {"--interactive"},
       {{"REZ_SI_XDG_DATA_DIRS", ""}, {"XDG_DATA_DIRS", dir.string() + ":/usr/local/share:/usr/share"}}},
      {"fish", {}, {{"XDG_DATA_DIRS", "/a:/b"}}, si::ShellKind::Fish, {},
       {{"REZ_SI_XDG_DATA_DIRS", "/a:/b"}, {"XDG_DATA_DIRS", dir.string() + ":/a:/b"}}},
      {"C:\\Tools\\pwsh.EXE", {"-NoLogo"}, {}, si::ShellKind::PowerShell,
       {"-NoLogo", "-ExecutionPolicy", "Bypass", "-NoExit", "-Command", "try { . '" + (dir / "rez.ps1").string() + "' } catch { }"},
       {}},
      {"powershell", {"-File", "x.ps1"}, {}, std::nullopt, {"-File", "x.ps1"}, {}},
  };
  for (auto& c : cases) {
    // apply changes both in place, so it gets copies and the table keeps its input.
    auto args = c.args;
    auto env = c.env;
    EXPECT_EQ(si::apply(c.program, args, env), c.kind) << c.program;
    EXPECT_EQ(args, c.args_after) << c.program;
    // Compared whole, so a variable set without need fails as well: "-l --noprofile" must not
    // leave REZ_SI_BASH_LOGIN behind.
    if (c.kind) EXPECT_EQ(env, c.env_after) << c.program;
  }

  // The spaces and capitals are deliberate: the switch has to be understood in spite of them.
  // Plain "bash" is a launch the table above shows being changed, so only the switch can explain
  // that nothing happens.
  rez::env::set_process("REZ_SHELL_INTEGRATION", " OFF ");
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  EXPECT_EQ(si::apply("bash", args, env), std::nullopt);
  EXPECT_TRUE(args.empty());
  // The environment belongs to the whole process, so the switch is cleared for the tests that run
  // after this one.
  rez::env::unset_process("REZ_SHELL_INTEGRATION");
}

// Takes one folder through the states write_scripts has to handle in turn: empty, up to date, one
// script changed, and a subfolder open to others. Each step builds on what the one before left on
// disk, so their order matters.
TEST(ShellIntegration, ScriptsAreWrittenOnceAndWhole) {
  rez::testing::TempDir d;
  ASSERT_TRUE(si::write_scripts(d.path()));
  for (const char* f : {"rez.bash", "zsh/.zshenv", "fish/vendor_conf.d/rez-shell-integration.fish", "rez.ps1"})
    EXPECT_FALSE(rez::testing::read_file(d / f).empty()) << f;
  // The inode number tells whether the file was replaced: a new file moved into its place would
  // normally have another number, even with the same text.
  struct stat before {};
  ASSERT_EQ(::stat((d / "rez.bash").c_str(), &before), 0);
  ASSERT_TRUE(si::write_scripts(d.path()));
  struct stat after {};
  ASSERT_EQ(::stat((d / "rez.bash").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged script is not written again";
  // Only the text is wrong now; the folders are still private, so this goes through the rewrite of
  // a single script and not the remaking of the tree.
  rez::testing::write_file(d / "rez.bash", "changed by hand");
  ASSERT_TRUE(si::write_scripts(d.path()));
  EXPECT_NE(rez::testing::read_file(d / "rez.bash"), "changed by hand");
  // Covers the script just rewritten as well as the three left alone.
  for (const char* f : {"rez.bash", "zsh/.zshenv", "fish/vendor_conf.d/rez-shell-integration.fish", "rez.ps1"}) {
    struct stat st {};
    ASSERT_EQ(::stat((d / f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // A folder others could write to may hold files zsh or fish would load
  // too: the tree is made again without them.
  ::chmod((d / "zsh").c_str(), 0777);
  // This is not one of the four scripts, so comparing texts would never notice it. It goes only
  // because the open folder makes write_scripts remove the whole tree.
  rez::testing::write_file(d / "zsh/.zshrc", "echo planted");
  ASSERT_TRUE(si::write_scripts(d.path()));
  EXPECT_FALSE(std::filesystem::exists(d / "zsh/.zshrc"));
  struct stat zsh {};
  ASSERT_EQ(::stat((d / "zsh").c_str(), &zsh), 0);
  // The folder was set to 0777 above, so 0700 shows that it was made anew.
  EXPECT_EQ(zsh.st_mode & 0777, 0700u);
  EXPECT_FALSE(rez::testing::read_file(d / "zsh/.zshenv").empty());

  // A folder that cannot be made: the launch stays as it was.
  rez::testing::write_file(d / "data", "a file where the data folder should be");
  const char* was = std::getenv("XDG_DATA_HOME");
  // Copied into a string before the variable is changed, because the pointer from getenv may not
  // stay valid after that.
  const std::optional<std::string> old_data = was ? std::optional<std::string>(was) : std::nullopt;
  // The variable now names a plain file, so no folder can be created below it and apply has to
  // give up before changing the launch.
  rez::env::set_process("XDG_DATA_HOME", (d / "data").c_str());
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  EXPECT_EQ(si::apply("bash", args, env), std::nullopt);
  EXPECT_TRUE(args.empty());
  // Puts back the earlier state, where "not set" and "set" are told apart, so later tests see the
  // environment they started with.
  if (old_data) rez::env::set_process("XDG_DATA_HOME", old_data->c_str());
  else rez::env::unset_process("XDG_DATA_HOME");
}

// Each shell really started in a terminal: its prompts, commands with
// their status, and the folder it moves to come back as marks. Prompt-end
// marks are bash's alone among these.
TEST(ShellIntegration, RealShellsReportTheirPromptsCommandsAndFolder) {
  // `prompt_end` says whether the shell is expected to send the 133;B mark.
  struct Case {
    const char* shell;
    bool prompt_end;
  };
  for (const Case c : {Case{"bash", true}, Case{"zsh", false}, Case{"fish", false}}) {
    SCOPED_TRACE(c.shell);
    rez::testing::TempDir home;
    // Without any start-up file in the home, zsh may offer its set-up for new users instead of a
    // prompt.
    rez::testing::write_file(home.path() / ".zshrc", "PS1='%~ %# '\n");
    rez::pty::SpawnSpec spec;
    spec.program = c.shell;
    spec.env["HOME"] = home.path().string();
    // fish reads its configuration from here, so the settings of the person running the test stay
    // out of it.
    spec.env["XDG_CONFIG_HOME"] = (home.path() / ".config").string();
    spec.cwd = home.path().string();
    auto t = rez::pty::spawn_terminal(std::string("run-shellint-") + c.shell, spec, false);
    ASSERT_TRUE(t) << t.error();
    struct Seen {
      std::mutex mu;
      std::string bytes;
    };
    // Shared with the output callback, which holds its own reference; the buffer therefore lives
    // as long as the callback does, even past this round of the loop.
    auto seen = std::make_shared<Seen>();
    ASSERT_TRUE(rez::pty::attach_output(t->id, [seen](std::string_view b) {
      std::lock_guard lk(seen->mu);
      seen->bytes += b;
    }));
    const auto wait_for = [&](const std::string& want) {
      // Up to 400 looks 20 ms apart, about 8 seconds. Each look searches everything received since
      // the start, so a mark that came before the call is found too.
      for (int i = 0; i < 400; ++i) {
        {
          std::lock_guard lk(seen->mu);
          if (seen->bytes.find(want) != std::string::npos) return true;
        }
        // Sleeps with the lock released, so that the callback can add output meanwhile.
        std::this_thread::sleep_for(20ms);
      }
      std::lock_guard lk(seen->mu);
      ADD_FAILURE() << "no " << testing::PrintToString(want) << " in " << testing::PrintToString(seen->bytes);
      return false;
    };
    // Typing starts only after the first prompt; ASSERT ends the test here, since without a prompt
    // the later waits would all run to their limit.
    ASSERT_TRUE(wait_for("\x1b]133;A\x07")) << "the first prompt is marked";
    // The carriage return is what the Enter key sends. The inner sh ends with status 3 and leaves
    // the tested shell running.
    ASSERT_TRUE(rez::pty::write_input(t->id, "sh -c 'exit 3'\r"));
    // The command as typed, with each space as %20 and each single quote as %27.
    EXPECT_TRUE(wait_for("\x1b]133;C;cmdline_url=sh%20-c%20%27exit%203%27\x07"));
    EXPECT_TRUE(wait_for("\x1b]133;D;3\x07"));
    ASSERT_TRUE(rez::pty::write_input(t->id, "mkdir 'a b' && cd 'a b'\r"));
    EXPECT_TRUE(wait_for("\x1b]133;D;0\x07"));
    // Only the end of the path is matched, as the front is a temporary folder. The command itself
    // ends in a quote, so its own mark ends in %27 and cannot be taken for this one.
    EXPECT_TRUE(wait_for("%20b\x07")) << "the new folder, URL-encoded";
    {
      std::lock_guard lk(seen->mu);
      EXPECT_NE(seen->bytes.find("\x1b]7;file://"), std::string::npos);
      // Works both ways: bash must have sent the mark, and zsh and fish must not have.
      EXPECT_EQ(seen->bytes.find("\x1b]133;B\x07") != std::string::npos, c.prompt_end);
    }
    rez::pty::close_terminal(t->id);
  }
}
