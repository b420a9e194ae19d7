// The holder: its choice, the shell line run by a real /bin/sh in a real
// terminal (arguments kept as argv), and the Windows forms as pure code.
#include "terminals/terminal_launch/holder.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "terminals/pty/pty.hpp"

namespace sr = rez::terminal_launch;
using namespace std::chrono_literals;

TEST(RestoreHolder, ChoiceAndTheFixedTexts) {
  using K = sr::Holder::Kind;
  // The preferred shell is listed last, so a pick by list order alone would fail here.
  EXPECT_EQ(sr::pick_holder({{"git-bash", "gb", "bash.exe"}, {"powershell", "ps", "ps.exe"}, {"pwsh", "p7", "pwsh.exe"}}).program,
            "pwsh.exe");
  EXPECT_EQ(sr::pick_holder({{"git-bash", "gb", "bash.exe"}}).kind, K::GitBash);
  EXPECT_EQ(sr::pick_holder({{"other", "x", "x"}}).kind, K::None);
  // Needs a machine with an executable /bin/sh, as does the next check.
  EXPECT_EQ(sr::pick_holder(sr::detected_shells()).program, "/bin/sh");
  EXPECT_FALSE(sr::holder_missing());
  // The exact lengths pin both scripts: an edit to either text has to change the number here as
  // well.
  EXPECT_EQ(sr::shell_holder_line().size(), 268u);
  EXPECT_EQ(sr::powershell_holder_script().size(), 1562u);
  std::size_t lines = 0;
  // Each comparison adds 0 or 1, so this counts the newlines.
  for (char c : sr::powershell_holder_script()) lines += c == '\n';
  EXPECT_EQ(lines, 29u);
}

TEST(RestoreHolder, WindowsCommandLineAndEncoding) {
  // The cases cover the quoting branches: bare, quoted for a space, an inner quote, an empty
  // argument, trailing backslashes, backslashes before a quote, and several arguments joined.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"plain"}, "plain"},
      {{"a b"}, "\"a b\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{""}, "\"\""},
      {{"C:\\dir with space\\"}, "\"C:\\dir with space\\\\\""},
      {{"a\\\\\"b c"}, "\"a\\\\\\\\\\\"b c\""},
      {{"x", "y z", "C:\\p\\q"}, "x \"y z\" C:\\p\\q"},
  };
  for (const auto& c : cases) EXPECT_EQ(sr::command_line(c.args).value(), c.line) << c.line;
  // The explicit length 3 keeps the NUL and the b; built from the literal alone, the string would
  // end at the NUL.
  EXPECT_EQ(sr::command_line({std::string("a\0b", 3)}).error().message,
            "an argument holds a NUL character, which a command line cannot carry");
  // The bytes are 61 00 62 00; four bytes leave one over in the last group, hence the two padding
  // signs.
  EXPECT_EQ(sr::encode_script("ab"), "YQBiAA==");
  // Two UTF-8 bytes decode to the single unit U+00E9, written as E9 00.
  EXPECT_EQ(sr::encode_script("\xC3\xA9"), "6QA=");

  sr::HolderChoice ps{{sr::Holder::Kind::PowerShell, "pwsh.exe"}, {"pwsh.exe", {"-NoLogo"}, {}}};
  // A direct start without a cmd.exe line, so the arguments are joined by command_line.
  auto direct = sr::wrap_launch(ps, "msg", "C:\\bin\\claude.exe", {"C:\\bin\\claude.exe", {"--resume", "a b"}, {}});
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->program, "pwsh.exe");
  EXPECT_EQ(direct->args[2], "-EncodedCommand");
  // The entries are read by position in wrap_launch's list: 1 is the name, 3 the argument line, 5
  // the fallback's arguments as JSON.
  EXPECT_EQ(direct->env[1].second, "claude");
  EXPECT_EQ(direct->env[3].second, "--resume \"a b\"");
  EXPECT_EQ(direct->env[5].second, "[\"-NoLogo\"]");
  // With a cmd.exe line, the quoted program is cut off and only the rest is handed over.
  auto cmd = sr::wrap_launch(ps, "m", "codex.cmd", {"C:\\n\\codex.cmd", {}, "\"C:\\n\\codex.cmd\" resume x"});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->env[3].second, "resume x");
  // The line does not begin with the quoted program path, so it is refused.
  EXPECT_EQ(sr::wrap_launch(ps, "m", "codex.cmd", {"C:\\n\\codex.cmd", {}, "codex resume"}).error().message,
            "codex: an unexpected cmd.exe line");
  sr::HolderChoice gb{{sr::Holder::Kind::GitBash, "bash.exe"}, {}};
  EXPECT_EQ(sr::wrap_launch(gb, "m", "codex.cmd", {"C:\\n\\codex.cmd", {}, "\"C:\\n\\codex.cmd\" x"}).error().message,
            "codex is a .cmd program, which Git Bash cannot start with its arguments intact, and this machine has "
            "neither PowerShell nor Git Bash for Rez to hold it with");
  auto bash = sr::wrap_launch(gb, "m", "claude", {"/c/claude", {"x"}, {}});
  ASSERT_TRUE(bash);
  // Just the two variables that turn off path conversion.
  EXPECT_EQ(bash->env.size(), 2u);
  // A default-made choice has Kind::None, which is refused before anything else is looked at.
  EXPECT_EQ(sr::wrap_launch({}, "m", "claude", {"/c/claude", {}, {}}).error().message, std::string(sr::kNoHolder));
}

namespace {

// Gives an empty string when the terminal's lines cannot be read, so a poll simply finds no match
// and tries again.
std::string screen_text(const std::string& id) {
  auto lines = rez::pty::read_lines(id, 200, true);
  std::string out;
  if (lines)
    for (const auto& l : lines->lines) out += l + "\n";
  return out;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(30ms);
  }
  // One last check after the deadline catches a condition that became true during the final sleep.
  return done();
}

}  // namespace

// A real /bin/sh holder in a real terminal: the message, nothing before
// Enter, then the program with its arguments as they were (a command
// substitution in one runs nothing); a program that fails at once gets the
// interactive shell.
TEST(RestoreHolder, TheShellHolderInARealTerminal) {
  rez::testing::TempDir d;
  const std::string marker = (d / "x").string();
  const std::string out = (d / "args").string();
  // Were a shell to evaluate this argument, the marker file would appear; the test later checks
  // that it does not.
  const std::string tricky = "$(touch " + marker + ")";
  // In the inner sh -c, "prog" fills $0, so "$@" holds just the tricky text and "two words", one
  // output line each.
  auto held = sr::hold_launch("[Rez] wait here", "/bin/sh",
                              {"-c", "printf '%s\\n' \"$@\" > " + out, "prog", tricky, "two words"}, {});
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(held->program, "/bin/sh");
  EXPECT_EQ(held->args[0], "-c");
  EXPECT_EQ(held->args[1], std::string(sr::shell_holder_line()));
  EXPECT_EQ(held->args[2], "[Rez] wait here");
  // The spec is filled by hand with the same marks that hold sets, so this exercises hold_launch
  // and the terminal, not hold.
  rez::pty::SpawnSpec spec;
  spec.program = held->program;
  spec.args = held->args;
  spec.held = true;
  spec.no_shell_integration = true;
  spec.cwd = d.path().string();
  // The process id keeps the terminals of test runs going at the same time apart.
  const std::string id = "holder-test-" + std::to_string(::getpid());
  ASSERT_TRUE(rez::pty::spawn_terminal(id, spec, false));
  EXPECT_TRUE(wait_for([&] { return screen_text(id).find("[Rez] wait here") != std::string::npos; })) << screen_text(id);
  // Gives a program that started too early time to write its file, so the check after it means
  // something.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(out));
  // The terminal's line discipline turns the carriage return into a newline, which ends the
  // holder's read.
  ASSERT_TRUE(rez::pty::write_input(id, "\r"));
  // The redirection creates the file before printf fills it, so existence alone would be too early
  // a signal.
  EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(out) && rez::testing::read_file(out).size() > 10; }));
  EXPECT_EQ(rez::testing::read_file(out), tricky + "\ntwo words\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(rez::pty::terminal_info(id)->held);
  rez::pty::close_terminal(id);

  auto failing = sr::hold_launch("m", "/bin/sh", {"-c", "exit 3"}, {{"SHELL", "/bin/sh"}});
  ASSERT_TRUE(failing);
  // The rest of the spec is reused, so the second terminal starts in the same folder and is marked
  // held again.
  spec.program = failing->program;
  spec.args = failing->args;
  const std::string id2 = id + "-b";
  ASSERT_TRUE(rez::pty::spawn_terminal(id2, spec, false));
  ASSERT_TRUE(wait_for([&] { return screen_text(id2).find("m") != std::string::npos; }));
  ASSERT_TRUE(rez::pty::write_input(id2, "\r"));
  EXPECT_TRUE(wait_for([&] { return screen_text(id2).find("stopped at once (status 3): a shell instead.") != std::string::npos; }))
      << screen_text(id2);
  // Leaves time for the shell to exit if it were going to; a missing exit code after that shows it
  // is still running.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(rez::pty::terminal_info(id2)->exit_code);  // the interactive shell runs
  rez::pty::close_terminal(id2);
}
