// Bash texts for each host (bash, Git Bash, cmd.exe for simple lines), a
// launch rewritten or kept, a started tool's PATH on both platforms, and
// the not-on-PATH rewording.
#include "local/emulator/shell_commands.hpp"

#include <gtest/gtest.h>

namespace rez::emulator {
namespace {

const HostShell kPosix{};
const HostShell kGitBash{"C:\\Windows\\System32\\cmd.exe", "C:\\Git\\bin\\bash.exe", true};
// Windows without Git Bash, the one host here on which `allow_cmd` and the filter for simple lines
// decide the outcome.
const HostShell kBareWindows{"C:\\Windows\\System32\\cmd.exe", std::nullopt, true};
const std::vector<std::string> kEc{"bash", "-ec"};

TEST(ShellCommands, BashForEachHost) {
  EXPECT_EQ(*bash_script_command("/tmp/s.sh", kPosix), (ShellInvocation{{"bash", "/tmp/s.sh"}, {}}));
  EXPECT_EQ(*bash_script_command("s.sh", kGitBash), (ShellInvocation{{"C:\\Git\\bin\\bash.exe", "--login", "s.sh"}, git_bash_env()}));
  EXPECT_TRUE(bash_script_command("s.sh", kBareWindows).error().message.starts_with(
      "s.sh is written for bash, and this computer has no Git Bash. Install Git for Windows ("));
  // An empty command is still passed as an argument of its own, and `allow_cmd` being false does
  // not matter on a POSIX host.
  EXPECT_EQ(*bash_command_for_host(kEc, "", kPosix, false, "x"), (ShellInvocation{{"bash", "-ec", ""}, {}}));
  EXPECT_EQ(*bash_command_for_host(kEc, "npm ci", kGitBash, false, "x"),
            (ShellInvocation{{"C:\\Git\\bin\\bash.exe", "--login", "-ec", "npm ci"}, git_bash_env()}));
  EXPECT_EQ(*bash_command_for_host(kEc, "npm ci && npm run build", kBareWindows, true, "x"),
            (ShellInvocation{{"C:\\Windows\\System32\\cmd.exe", "/d", "/s", "/c", "npm ci && npm run build"}, {}}));
  // Covers the line splitting: the carriage return is removed, and the final newline does not add
  // a blank third line that would cause a refusal.
  EXPECT_EQ(bash_command_for_host(kEc, "npm ci\r\nnpm test\n", kBareWindows, true, "x")->argv.back(), "npm ci && npm test");
  // Double quotes, a redirect to a plain file and || all pass the filter and reach cmd.exe
  // unchanged.
  EXPECT_EQ(bash_command_for_host(kEc, "echo \"a\" > out.txt || echo b", kBareWindows, true, "x")->argv.back(),
            "echo \"a\" > out.txt || echo b");
  // Each text fails for its own reason: the empty one has no lines, `npm ci\n\nnpm test` has a
  // blank line in the middle, `npm start &` keeps a lone &, and `FOO=1 npm test` begins with an
  // assignment.
  for (const char* refused : {"npm ci", "", "npm ci\n\nnpm test", "npm test | tee log", "npm ci > /dev/null",
                              "cd app && npm i", "FOO=1 npm test", "export X=1", "if x; then y; fi", "echo $(date)",
                              "npm start &", "[ -f x ] && y", "echo ~", "set -e"}) {
    // `npm ci` is a simple line, so only the withheld permission can refuse it; the other texts
    // must be refused even with permission.
    const bool allow = std::string_view(refused) != "npm ci";
    auto r = bash_command_for_host(kEc, refused, kBareWindows, allow, "This Worker's deploy");
    ASSERT_FALSE(r) << refused;
    EXPECT_TRUE(r.error().message.starts_with("This Worker's deploy is written for bash, and this computer has no Git Bash."))
        << r.error().message;
  }
}

TEST(ShellCommands, ALaunchRewrittenOrKept) {
  // MSYSTEM is already set here to show that the Git Bash value replaces it, while the unrelated A
  // survives.
  ScriptLaunch l{{"bash", "-c", "npm test"}, {{"MSYSTEM", "OLD"}, {"A", "1"}}};
  EXPECT_EQ(adapt_bash_launch(l, kGitBash, false, "x"), std::nullopt);
  EXPECT_EQ(l.argv, (std::vector<std::string>{"C:\\Git\\bin\\bash.exe", "--login", "-c", "npm test"}));
  EXPECT_EQ(l.env, (std::map<std::string, std::string>{{"A", "1"}, {"CHERE_INVOKING", "1"}, {"MSYSTEM", "MINGW64"}}));
  // None of these is exactly bash, -c or -ec, and one text. The call returns nullopt for a
  // rewritten launch too, so argv and the empty environment are what prove it was kept.
  for (const std::vector<std::string>& kept : std::vector<std::vector<std::string>>{
           {"bash", "-lc", "x"}, {"bash", "-c", "x", "y"}, {"sh", "-c", "x"}}) {
    ScriptLaunch k{kept, {}};
    EXPECT_EQ(adapt_bash_launch(k, kGitBash, true, "x"), std::nullopt);
    EXPECT_EQ(k.argv, kept);
    EXPECT_TRUE(k.env.empty());
  }
  ScriptLaunch refused{{"bash", "-ec", "cd a && b"}, {}};
  EXPECT_TRUE(adapt_bash_launch(refused, kBareWindows, true, "This Worker's setup"));
  EXPECT_EQ(refused.argv, (std::vector<std::string>{"bash", "-ec", "cd a && b"})) << "unchanged";
}

TEST(ShellCommands, ToolPathAndWording) {
  EXPECT_EQ(tool_search_path("/usr/bin", std::string("/home/a"), false), "/home/a/.local/bin:/usr/bin");
  EXPECT_EQ(tool_search_path("/home/a/.local/bin:/usr/bin", std::string("/home/a"), false), "/home/a/.local/bin:/usr/bin");
  EXPECT_EQ(tool_search_path("/usr/bin", std::string(""), false), "/usr/bin");
  EXPECT_EQ(tool_search_path("/usr/bin", std::nullopt, false), "/usr/bin");
  EXPECT_EQ(tool_search_path("C:\\A;c:/users/a/.local/bin/", std::string("C:\\Users\\a\\"), true),
            "C:\\A;c:/users/a/.local/bin/");
  EXPECT_EQ(tool_search_path("C:\\A;;c:\\a\\;C:\\B", std::string("C:\\Users\\a\\"), true),
            "C:\\Users\\a\\.local\\bin;C:\\A;C:\\B");
  // The ';' inside the quotes does not split the folder, and the quotes are put back on output.
  EXPECT_EQ(tool_search_path("\"C:\\x;y\";C:\\B", std::string("C:\\H"), true), "C:\\H\\.local\\bin;\"C:\\x;y\";C:\\B");

  EXPECT_EQ(resolve_tool_program("./node"), "./node");
  EXPECT_EQ(resolve_tool_program("bin\\node"), "bin\\node");
  EXPECT_EQ(resolve_tool_program("no-such-tool-anywhere-b8"), "no-such-tool-anywhere-b8");
  // Uses the real lookup, so the machine running the test needs an sh that can be found.
  EXPECT_TRUE(resolve_tool_program("sh").ends_with("/sh"));
  // The whole message is replaced, including the launcher's hint in parentheses.
  EXPECT_EQ(reword_not_on_path("`wrangler` was not found in any folder of the PATH (open a terminal)", "wrangler"),
            "`wrangler` was not found on this computer's PATH, so it cannot be started. Install it (or add its folder to "
            "the PATH), then try again.");
  EXPECT_EQ(reword_not_on_path("short", "x"), "short");
}

}  // namespace
}  // namespace rez::emulator
