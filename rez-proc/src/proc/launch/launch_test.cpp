/*
 * Exercises the launch rules with Windows paths and quoting on an in-memory disk, so no Windows
 * machine is needed. A FakeDisk holds the names that exist, win() wraps its probe in a
 * LaunchContext, and the tests pass that context to search_path and plan and check the path or
 * Invocation that comes back. Two tests touch the real system: one builds files and links in a
 * temporary folder for standard_probe, the other changes PATHEXT in the process environment and
 * puts it back. Messages and command lines are compared word for word, so a changed sentence or
 * quoting rule shows up here.
 */
#include "base/env/env.hpp"
#include "proc/launch/launch.hpp"

#include <gtest/gtest.h>

#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/testing.hpp"

using namespace rez::launch;

namespace {

// A Windows disk made of a set of file names, compared without case.
struct FakeDisk {
  std::set<std::string> files;
  // When set, receives the paths asked for, in order, so a test can check what was tried as well
  // as what was found.
  std::vector<std::string>* probed = nullptr;
  Probe probe() const {
    // The lambda holds a pointer to this disk, so the disk must outlive every context or probe
    // made from it.
    return [this](const std::string& p) {
      if (probed) probed->push_back(p);
      for (const auto& f : files)
        if (same_name(f, p, true)) return true;
      return false;
    };
  }
};

// The folders are fixed, so results depend only on the disk, the extensions and the arguments. A
// test passes its own extension order when that order matters.
LaunchContext win(const FakeDisk& disk, std::vector<std::string> pathext = {".com", ".exe", ".bat", ".cmd"}) {
  LaunchContext c;
  c.pathext = std::move(pathext);
  c.windows = true;
  c.cmd = "C:\\Windows\\System32\\cmd.exe";
  c.cwd = "C:\\work\\";
  c.probe = disk.probe();
  return c;
}

const std::string kLong = "C:\\Windows\\System32\\cmd.exe";

// What counts as a program file when the search path is walked: a plain
// file (through a link), executable here; an app execution alias inside a
// WindowsApps folder although it cannot be opened; never a folder or a
// missing file.
TEST(Launch, WhatTheSearchTakesForAProgramFile) {
  namespace fs = std::filesystem;
  rez::testing::TempDir t;
  rez::testing::write_file(t / "tool", "#!/bin/sh\n");
  ::chmod((t / "tool").c_str(), 0755);
  rez::testing::write_file(t / "notes.txt", "text");
  ::chmod((t / "notes.txt").c_str(), 0644);
  fs::create_directories(t / "dir");
  fs::create_symlink(t / "tool", t / "link-to-tool");
  // The sub folder lies inside WindowsApps too: the location alone is not enough, a folder there
  // is still no program.
  fs::create_directories(t / "Users/a/AppData/Local/Microsoft/WindowsApps/sub");
  const fs::path alias = t / "Users/a/AppData/Local/Microsoft/WindowsApps/winget.exe";
  fs::create_symlink(t / "nowhere", alias);  // an entry that cannot be opened
  struct Case {
    fs::path path;
    bool launchable;
  } cases[] = {
      {t / "tool", true},
      {t / "link-to-tool", true},
      {t / "notes.txt", false},  // no execute bit for anyone
      {t / "dir", false},
      {t / "missing", false},
      {alias, true},
      {t / "Users/a/AppData/Local/Microsoft/WindowsApps/sub", false},
      {t / "Users/a/AppData/Local/Microsoft/WindowsApps/gone.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(standard_probe(c.path.string()), c.launchable) << c.path;
  EXPECT_TRUE(is_app_alias(alias.string()));
  EXPECT_FALSE(is_app_alias((t / "tool").string())) << "outside a WindowsApps folder";
}

}  // namespace

TEST(Launch, ParsesPathext) {
  // Entries without a dot gain one, blanks are trimmed, case is lowered, repeats are kept once and
  // extensions other than the four are dropped. A list with nothing usable comes back empty here;
  // pathext_list is what fills in the default.
  struct Case {
    const char* in;
    std::vector<std::string> out;
  } cases[] = {
      {".JS;.VBS", {}},
      {"exe; .CMD ;.EXE", {".exe", ".cmd"}},
      {".COM;.EXE;.BAT;.CMD", {".com", ".exe", ".bat", ".cmd"}},
      {";;.bat;;", {".bat"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pathext(c.in), c.out) << c.in;
}

TEST(Launch, SplitsPathValues) {
  // Quotes shield the semicolon, so C:\b;c stays one folder, while empty and blank entries vanish.
  EXPECT_EQ(split_path_var("C:\\a;\"C:\\b;c\";;   ;C:\\d", true),
            (std::vector<std::string>{"C:\\a", "C:\\b;c", "C:\\d"}));
  // An empty Linux entry is kept by split_path_var but dropped by split_path_list, so the two are
  // not interchangeable.
  EXPECT_EQ(split_path_var("/usr/bin::/bin", false), (std::vector<std::string>{"/usr/bin", "", "/bin"}));
  EXPECT_EQ(split_path_list("/usr/bin::/bin:", false), (std::vector<std::string>{"/usr/bin", "/bin"}));
}

TEST(Launch, DirPartsAreNeverSearched) {
  // C:run has no separator but names a drive, which counts as a folder part. Under Linux rules a
  // backslash is an ordinary character.
  struct Case {
    const char* name;
    bool win, lin;
  } cases[] = {{"tools\\run", true, false}, {"./run", true, true}, {"C:run", true, false}, {"git", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(has_dir_part(c.name, true), c.win) << c.name;
    EXPECT_EQ(has_dir_part(c.name, false), c.lin) << c.name;
  }
  std::vector<std::string> probed;
  // The disk also holds a match below C:\bin: a search that joined that folder with the name would
  // find it and fail both checks.
  FakeDisk disk{{"C:\\bin\\tools\\run.exe", "tools\\run.exe"}, &probed};
  auto ctx = win(disk);
  EXPECT_EQ(search_path("tools\\run", {"C:\\bin"}, ctx, ctx.probe), "tools\\run.exe");
  for (const auto& p : probed) EXPECT_EQ(p.find("C:\\bin"), std::string::npos) << p;
}

TEST(Launch, SearchUsesExtensionsOnly) {
  // A file called just git has no listed extension, so under Windows rules it is no match.
  FakeDisk bare{{"C:\\bin\\git"}};
  auto ctx = win(bare);
  EXPECT_EQ(search_path("git", {"C:\\bin"}, ctx, ctx.probe), std::nullopt);

  FakeDisk exe{{"C:\\bin\\git.exe"}};
  ctx = win(exe);
  EXPECT_EQ(search_path("git", {"C:\\a", "C:\\bin"}, ctx, ctx.probe), "C:\\bin\\git.exe");

  std::vector<std::string> probed;
  FakeDisk counted{{}, &probed};
  ctx = win(counted);
  // A name that already ends in a listed extension is tried only as it stands: two folders give
  // two probes, not eight. The trailing backslash of the second folder is not doubled.
  EXPECT_EQ(search_path("git.exe", {"C:\\a", "C:\\b\\"}, ctx, ctx.probe), std::nullopt);
  EXPECT_EQ(probed, (std::vector<std::string>{"C:\\a\\git.exe", "C:\\b\\git.exe"}));
  EXPECT_EQ(search_path("", {"C:\\a"}, ctx, ctx.probe), std::nullopt);
}

TEST(Launch, PlanPrefersExeAndQuotesBatchScripts) {
  FakeDisk disk{{"C:\\node\\npm.cmd", "C:\\node\\npm.exe", "C:\\tools\\only.cmd", "C:\\Windows\\System32\\cmd.exe"}};
  // With .cmd ahead of .exe, plain search order would pick npm.cmd; plan must still choose
  // npm.exe.
  auto ctx = win(disk, {".cmd", ".exe"});
  const std::vector<std::string> dirs = {"C:\\node", "C:\\tools", "C:\\Windows\\System32"};

  EXPECT_EQ(plan("npm", {"install"}, dirs, ctx), Invocation::direct("C:\\node\\npm.exe", {"install"}));
  // Naming the extension overrides that preference. The outer quotes after /c are the pair that /s
  // makes cmd.exe strip, which leaves the quoted script path intact.
  EXPECT_EQ(plan("npm.cmd", {"install"}, dirs, ctx),
            Invocation::line(ctx.cmd, "\"" + kLong + "\" /e:ON /v:OFF /d /s /c \"\"C:\\node\\npm.cmd\" install\""));
  // One argument for each quoting rule. A space needs quotes; a backslash before the closing quote
  // is doubled so that it does not escape it; the percent sign is followed by %cd:~,% which
  // expands to nothing, so 50% is read back as 50%; inner quotes are doubled.
  EXPECT_EQ(plan("only", {"a b", "x\\", "50%", "say \"hi\""}, dirs, ctx),
            Invocation::line(ctx.cmd, "\"" + kLong +
                                          "\" /e:ON /v:OFF /d /s /c \"\"C:\\tools\\only.cmd\" \"a b\" \"x\\\\\" "
                                          "\"50%%cd:~,%\" \"say \"\"hi\"\"\"\""));

  // cmd started with /d /s /c becomes a raw command line with /v:OFF added, while the plain /c
  // form below stays a direct start with its arguments untouched.
  EXPECT_EQ(plan("cmd", {"/d", "/s", "/c", "echo hi"}, dirs, ctx),
            Invocation::line(kLong, "\"" + kLong + "\" /d /v:OFF /s /c \"echo hi\""));
  EXPECT_EQ(plan("cmd", {"/c", "echo hi"}, dirs, ctx), Invocation::direct(kLong, {"/c", "echo hi"}));
  EXPECT_EQ(plan("cmd", {"/d", "/s", "/c", "a\nb"}, dirs, ctx).kind, Invocation::Kind::Refused);

  const auto missing = plan("nope", {}, dirs, ctx);
  EXPECT_EQ(missing, Invocation::refused("`nope` was not found in any folder of the PATH this terminal gets, so it "
                                         "cannot be started. Install it, and open the tab again."));
  // Without Windows rules nothing is looked up.
  ctx.windows = false;
  EXPECT_EQ(plan("npm", {"i"}, dirs, ctx), Invocation::direct("npm", {"i"}));
}

TEST(Launch, BatchRefusals) {
  const std::string cmd = "C:\\cmd.exe";
  // The NUL case gives its length of 3, because a plain literal would end at the NUL. The last
  // case shows that & and parentheses pass by themselves; they are refused only together with a
  // double quote.
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  } cases[] = {
      {"C:\\a%b\\x.cmd", {},
       "`C:\\a%b\\x.cmd` cannot be started through cmd.exe: its path holds a %, which cmd.exe would read as a variable"},
      {"C:\\a\"b.cmd", {},
       "`C:\\a\"b.cmd` cannot be started: a Windows file name has no double quote and does not end in a backslash"},
      {"C:\\dir\\", {},
       "`C:\\dir\\` cannot be started: a Windows file name has no double quote and does not end in a backslash"},
      {"C:\\x.cmd", {std::string("a\0b", 3)},
       "`C:\\x.cmd` is a batch file and an argument holds a NUL character, which a command line cannot carry"},
      {"C:\\x.cmd", {"a\r\nb"},
       "`C:\\x.cmd` is a batch file and an argument holds a line break, which cmd.exe would read as the end of the "
       "command, so a .cmd program cannot be given it"},
      {"C:\\x.cmd", {"\"a&b\""},
       "`C:\\x.cmd` is a batch file and an argument holds a double quote together with one of & | < > ^ ( ), which "
       "cmd.exe cannot be made to read back unchanged, so a .cmd program is not started with it. Start the "
       "program's .exe, or leave the quote out"},
      {"C:\\x.cmd", {"a&b", "(x)", "\u00E9t\u00E9"}, ""},
  };
  for (const auto& c : cases) {
    auto r = batch_command_line(cmd, c.path, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.path;
    } else {
      // ASSERT leaves the test, so error() is not read from a result that succeeded.
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(batch_command_line("C:\\c\"md.exe", "C:\\x.cmd", {}).error(), "`C:\\c\"md.exe` is not a usable cmd.exe");
  std::string line;
  push_batch_arg(line, "\u00E9t\u00E9");
  EXPECT_EQ(line, "\u00E9t\u00E9");  // characters at or above U+00A0 stay bare
  line.clear();
  push_batch_arg(line, "");
  EXPECT_EQ(line, "\"\"");
}

TEST(Launch, BatchLineLimitIsCountedInCharacters) {
  const std::string cmd = "C:\\c.exe", path = "C:\\x.cmd";
  const std::size_t fixed = batch_command_line(cmd, path, {"a"})->size() - 1;  // the line with a one-character argument
  // Multi-byte characters count once each: fill with U+00E9 to exactly the limit.
  std::string arg;
  // U+00E9 takes two bytes in UTF-8, so a limit counted in bytes would refuse this line.
  for (std::size_t i = 0; i < kCmdLimit - fixed; ++i) arg += "\u00E9";
  EXPECT_TRUE(batch_command_line(cmd, path, {arg}).has_value());
  arg += "a";
  auto r = batch_command_line(cmd, path, {arg});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "`C:\\x.cmd` is a batch file and its arguments are too long for cmd.exe (it reads 8000 "
                       "characters of a command at most); start the program's .exe, or give it less");

  // The same edge for a script: kCmdLimit - script_fixed characters pass and one more is refused.
  const std::size_t script_fixed = script_command_line(cmd, "")->size();
  EXPECT_TRUE(script_command_line(cmd, std::string(kCmdLimit - script_fixed, 'x')).has_value());
  EXPECT_EQ(script_command_line(cmd, std::string(kCmdLimit - script_fixed + 1, 'x')).error(),
            "the script is too long for cmd.exe (it reads 8000 characters of a command at most); give it a `shell` "
            "(bash, pwsh) or split it");
}

TEST(Launch, SmallHelpers) {
  // Only a quoted program and the space after it are cut off; a line that begins with the bare
  // program comes back whole.
  EXPECT_EQ(raw_tail("C:\\p.exe", "\"C:\\p.exe\" a b"), "a b");
  EXPECT_EQ(raw_tail("C:\\p.exe", "C:\\p.exe a b"), "C:\\p.exe a b");
  EXPECT_EQ(absolute_windows_path("./.\\run.cmd", "C:\\work\\\\"), "C:\\work\\run.cmd");
  EXPECT_EQ(absolute_windows_path("\\\\?\\UNC\\srv\\s\\x.cmd", "C:\\w"), "\\\\srv\\s\\x.cmd");
  EXPECT_EQ(absolute_windows_path("\\\\?\\D:\\x.cmd", "C:\\w"), "D:\\x.cmd");
  EXPECT_EQ(absolute_windows_path("D:/x.cmd", "C:\\w"), "D:\\x.cmd");
  FakeDisk disk{{"D:\\cmd.exe", "C:\\Win\\System32\\cmd.exe"}};
  auto p = disk.probe();
  // The first path wins while the probe finds it; once it is gone, cmd.exe below System32 is
  // taken.
  EXPECT_EQ(cmd_path("D:\\cmd.exe", "C:\\Win", p), "D:\\cmd.exe");
  EXPECT_EQ(cmd_path("E:\\gone.exe", "C:\\Win", p), "C:\\Win\\System32\\cmd.exe");
  EXPECT_EQ(cmd_path(std::nullopt, std::string(""), p), "cmd.exe");
  EXPECT_TRUE(is_batch_script("X.BAT"));
  EXPECT_FALSE(is_batch_script("x.exe"));
  EXPECT_TRUE(same_name("Git.EXE", "git.exe", true));
  EXPECT_FALSE(same_name("Git.EXE", "git.exe", false));
}

TEST(Launch, PathextFallsBackToTheDefault) {
  // The old value is copied before anything is set, because the pointer from getenv may not
  // survive a change of the variable.
  const char* old = std::getenv("PATHEXT");
  const std::string saved = old ? old : "";
  rez::env::set_process("PATHEXT", ".JS;.VBS");
  // EXPECT instead of ASSERT matters here: a failure still goes on to the restore at the end.
  EXPECT_EQ(pathext_list().list, (std::vector<std::string>{".com", ".exe", ".bat", ".cmd"}));
  rez::env::set_process("PATHEXT", "exe; .CMD ;.EXE");
  EXPECT_EQ(pathext_list().list, (std::vector<std::string>{".exe", ".cmd"}));
  // The old pointer is only tested for null, not read. A variable that was unset is removed again,
  // not left empty.
  if (old)
    rez::env::set_process("PATHEXT", saved.c_str());
  else
    rez::env::unset_process("PATHEXT");
}
