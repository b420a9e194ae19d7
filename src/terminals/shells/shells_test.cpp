/*
 * Checks shell ids, terminal profile references, the text helpers for Windows and WSL, and what a
 * terminal finally starts. Most cases hand in a made-up inventory, listing or program search, so
 * the answers do not depend on which shells the machine running them has. The program capture test
 * instead runs /bin/sh for real, and the Git Bash test changes environment variables and writes
 * settings files under a temporary folder. Sentences meant for the person are compared word for
 * word, or by their start where a list of profile ids follows, so rewording one means changing its
 * text here too.
 */
#include "terminals/shells/shells.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "proc/alive/alive.hpp"
#include "terminals/pty/pty.hpp"

namespace rez {
namespace {

// Turns the outcome of a setting check into plain text, empty for an accepted setting, so one
// table can hold accepted and refused settings side by side.
std::string failure_shells(const std::string& setting_json) {
  auto v = json::parse(setting_json);
  EXPECT_TRUE(v) << setting_json;
  auto st = shells::check_setting(*v);
  return st ? "" : st.error().message;
}

TEST(ShellSetting, IdsAndOsMaps) {
  // The setting is JSON text, so an id keeps its own quotes inside the raw string and an OS map is
  // an object. `auto` is refused in both forms, alone and as the value for one OS.
  const std::pair<const char*, const char*> cases[] = {
      {R"("zsh")", ""},
      {R"("wsl:Ubuntu-22.04")", ""},
      {R"({"windows": "pwsh", "linux": "zsh"})", ""},
      {R"("auto")", "'auto' is the machine's choice; leave this level unset to let the next one decide."},
      {R"("C:\\bin\\sh.exe")",
       "'C:\\bin\\sh.exe' is not a shell id (git-bash, pwsh, powershell, cmd, wsl:<distro>, bash, zsh, fish, nu, sh) - "
       "a shell is chosen by id, never by path or command."},
      {R"({})", "an OS map names at least one OS."},
      {R"({"beos": "sh"})", "'beos' is not an OS; use windows, linux, macos."},
      {R"({"linux": "auto"})", "'auto' is the machine's choice; leave this level unset to let the next one decide."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(failure_shells(in), want) << in;
  // The length limit is tested from both sides: 80 letters pass, 81 do not. A leading dash is
  // refused whatever follows it.
  EXPECT_TRUE(shells::is_shell_id(std::string(80, 'a')));
  EXPECT_FALSE(shells::is_shell_id(std::string(81, 'a')));
  EXPECT_FALSE(shells::is_shell_id("-zsh"));
}

TEST(TerminalProfile, ShellReferencesAndTheCatalogue) {
  // The reference passes on the form of its id alone, so this holds on a machine without zsh;
  // whether the shell exists is settled at launch.
  EXPECT_TRUE(shells::resolve_profile("defaultTerminal", "shell:zsh"));
  EXPECT_TRUE(shells::resolve_profile("defaultTerminal", "shell"));
  auto st = shells::resolve_profile("defaultTerminal", "shell:");
  ASSERT_FALSE(st);
  // rfind with position 0 can match at the very start and nowhere else, so this is a prefix test.
  // The ids after "shell" are left open, and a new catalogue profile does not break it.
  EXPECT_EQ(st.error().message.rfind("defaultTerminal 'shell:' is not a known terminal profile. Known: shell", 0), 0u)
      << st.error().message;
}

TEST(ShellText, WslenvAndWslPaths) {
  // `bar` is already there as BAR, `1X` starts with a digit, `path` is excluded in any case, and
  // the second HOME_DIR repeats the first, which leaves one name to add. The existing entry FOO/p
  // keeps its flag.
  EXPECT_EQ(shells::wslenv(std::string("FOO/p:BAR"), {"bar", "HOME_DIR", "1X", "path", "HOME_DIR"}), "FOO/p:BAR:HOME_DIR");
  EXPECT_EQ(shells::wslenv(std::nullopt, {"A-B", "WSLENV"}), "");
  // Empty entries in the current value are dropped, so "::X::" counts as X alone and the result
  // has no stray colons.
  EXPECT_EQ(shells::wslenv(std::string("::X::"), {"", "y"}), "X:y");
  const std::pair<const char*, const char*> paths[] = {
      {R"(C:\Users\ann\repo)", "/mnt/c/Users/ann/repo"},
      {"D:", "/mnt/d/"},
      {R"(D:\)", "/mnt/d/"},
      {R"(\\?\C:\x)", "/mnt/c/x"},
      {R"(\\?\UNC\server\share)", R"(\\server\share)"},
      {R"(\\server\share\x)", R"(\\server\share\x)"},
      {R"(relative\dir)", R"(relative\dir)"},
      {"C:x", "C:x"},
      {"", ""},
  };
  for (auto [in, want] : paths) EXPECT_EQ(shells::to_wsl_path(in), want) << in;
}

TEST(ShellText, VersionsJoinsAndParents) {
  // The run ends at the first character that is neither digit nor dot: "5.2.26(1)" stops at the
  // bracket and "7.5.0-preview.2" at the dash. "version 5" has no dot and "1..2" has an empty part
  // between its dots, so neither gives a version.
  const std::pair<const char*, std::optional<std::string>> versions[] = {
      {"GNU bash, version 5.2.26(1)-release (x86_64-pc-linux-gnu)\nCopyright", "5.2.26"},
      {"7.5.0-preview.2", "7.5.0"},
      {"\n\nMicrosoft Windows [Version 10.0.22631.3007]\n", "10.0.22631.3007"},
      {"zsh 5.9 (x86_64-debian-linux-gnu)", "5.9"},
      {"version 5", std::nullopt},
      {"1..2", std::nullopt},
      {"  \n", std::nullopt},
      {"first line\n3.1", std::nullopt},  // only the first non-empty line counts
  };
  for (const auto& [in, want] : versions) EXPECT_EQ(shells::parse_version(in), want) << in;
  // The joined path follows the folder's own separator: a folder written with forward slashes
  // turns the relative part's backslashes round, and its trailing slash is not doubled.
  EXPECT_EQ(shells::join_windows("C:/tools/git/", R"(usr\bin\bash.exe)"), "C:/tools/git/usr/bin/bash.exe");
  EXPECT_EQ(shells::join_windows(R"(C:\tools\git)", R"(usr\bin\bash.exe)"), R"(C:\tools\git\usr\bin\bash.exe)");
  // The parent here would be the drive root, which counts as none. In the next case the trailing
  // backslash is ignored, so the answer is the folder above Git and not Git itself.
  EXPECT_EQ(shells::parent_folder(R"(C:\Program Files)"), std::nullopt);
  EXPECT_EQ(shells::parent_folder(R"(C:\Program Files\Git\)"), R"(C:\Program Files)");
  EXPECT_EQ(shells::parent_folder("Git"), std::nullopt);
  EXPECT_EQ(shells::version_args("sh"), std::nullopt);
  EXPECT_EQ(shells::version_args("wsl"), std::nullopt);
  EXPECT_EQ(shells::version_args("zsh"), (std::vector<std::string>{"--version"}));
}

TEST(RunCapture, OutputOnlyOfAProgramThatEndsWellInTime) {
  using namespace std::chrono_literals;
  EXPECT_EQ(shells::run_capture("/bin/sh", {"-c", "printf hi"}, 2s), "hi");
  EXPECT_EQ(shells::run_capture("/bin/sh", {"-c", "printf '%s' \"$WSL_UTF8\""}, 2s), "0");
  // The output "out" is thrown away because the status is 1; a caller cannot tell this from a
  // program that could not be started, as in the next case.
  EXPECT_EQ(shells::run_capture("/bin/sh", {"-c", "echo out; exit 1"}, 2s), std::nullopt);
  EXPECT_EQ(shells::run_capture("/no/such/program", {}, 2s), std::nullopt);
  // Outrunning the limit: none after about the limit, and the child the
  // program started is gone too.
  char tmpl[] = "/tmp/run-capture-XXXXXX";
  // mkdtemp writes the chosen name over the X letters, so the template has to be a writable array
  // and not a string literal.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string pidfile = std::string(tmpl) + "/pid";
  const auto t0 = std::chrono::steady_clock::now();
  // The shell puts a sleep in the background, records its process id and waits, so it is still
  // running at 300 ms. Killing the shell alone would leave the sleep behind; the recorded id lets
  // the test see that the whole group went.
  EXPECT_EQ(shells::run_capture("/bin/sh", {"-c", "sleep 30 & echo $! > " + pidfile + "; wait"}, 300ms),
            std::nullopt);
  // The bound is loose enough for a busy machine yet far below the 30 seconds a capture would take
  // if it waited for the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  std::ifstream f(pidfile);
  pid_t pid = 0;
  ASSERT_TRUE(f >> pid);
  bool gone = false;
  // The killed child may take a moment to disappear, so it is polled for up to 100 x 20 ms, about
  // 2 seconds. That is still well short of 30 seconds, so a sleep that simply ran out cannot pass
  // for a killed one.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !rez::process::is_alive(static_cast<std::uint32_t>(pid));  // a zombie not yet collected is gone
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << pid;
  std::filesystem::remove_all(tmpl);
}

TEST(TerminalPlan, TheAutoShellElseBinSh) {
  shell_pref::Inventory inv;
  inv.shells.push_back({"zsh", "Zsh", "/usr/bin/zsh", "zsh", {"-l"}});
  inv.shells.push_back({"wsl:Ubuntu", "Ubuntu (WSL)", "wsl.exe", "wsl", {"-d", "Ubuntu"}});
  inv.auto_id = "zsh";
  auto plan = shells::terminal_plan(inv);
  EXPECT_EQ(plan.program, "/usr/bin/zsh");
  EXPECT_EQ(plan.args, (std::vector<std::string>{"-l"}));
  // The WSL shell is in the list and is named by auto, yet /bin/sh is used: the kind rules it out,
  // not a failed lookup.
  inv.auto_id = "wsl:Ubuntu";
  EXPECT_EQ(shells::terminal_plan(inv).program, "/bin/sh");
  inv.auto_id = "fish";  // named but not found
  EXPECT_EQ(shells::terminal_plan(inv).program, "/bin/sh");
  EXPECT_EQ(shells::command_in(inv.shells[1], std::string(R"(D:\)")).args,
            (std::vector<std::string>{"-d", "Ubuntu", "--cd", "/mnt/d/"}));
  EXPECT_EQ(shells::command_in(inv.shells[1], std::nullopt).args, (std::vector<std::string>{"-d", "Ubuntu"}));
  EXPECT_EQ(shells::command_in(inv.shells[0], std::string("/w")).args, (std::vector<std::string>{"-l"}));
  inv.auto_id.reset();
  plan = shells::terminal_plan(inv);
  EXPECT_EQ(plan.program, "/bin/sh");
  EXPECT_TRUE(plan.args.empty());
}

TEST(ProfileLaunch, ReferencesProgramsAndThePaneFolder) {
  auto unknown = shells::profile_for_launch("nosuch");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message.rfind("no terminal profile 'nosuch'. Known: shell, claude-interactive-yolo, ", 0), 0u)
      << unknown.error().message;
  // A shell reference that names no shell here gets its own sentence pointing to the settings, not
  // the list of known profiles the unknown id above gets.
  auto no_shell = shells::profile_for_launch("shell:nosuch");
  ASSERT_FALSE(no_shell);
  EXPECT_EQ(no_shell.error().message,
            "'nosuch' is not a shell this computer has, so the 'shell:nosuch' terminal cannot open. Settings > "
            "Terminal > Shells lists the ones it has.");
  auto plain = shells::profile_for_launch("shell");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(plain->command);

  shell_pref::Inventory inv;
  inv.shells.push_back({"zsh", "Zsh", "/usr/bin/zsh", "zsh", {"-l"}});
  auto zsh = shells::profile_for_ref("shell:zsh", inv);
  ASSERT_TRUE(zsh);
  // The whole JSON text is compared, so a changed field order or an extra field shows up as well
  // as a wrong value.
  EXPECT_EQ(json::write(json::to_value(*zsh)),
            R"({"id":"shell:zsh","label":"Zsh","command":"/usr/bin/zsh","args":["-l"],)"
            R"("summary":"A Zsh shell. Opening it changes no default.","builtin":true})");
  EXPECT_FALSE(shells::profile_for_ref("wsl-agent:claude:Ubuntu", inv));

  // The program search: on PATH, only in a tool folder, or nowhere.
  const auto on_path = [](std::string_view) { return agent_cli::ProgramSearch{{}, {}, "/usr/bin/x", false}; };
  // The last value marks a program found outside PATH. With it set the full path replaces the bare
  // name; without it, as in on_path, the command stays "codex" although the search also returned a
  // path.
  const auto in_tools = [](std::string_view) {
    return agent_cli::ProgramSearch{{}, {}, "/home/a/.npm-global/bin/codex", true};
  };
  std::vector<std::string> folders;
  // Ten folders are two more than the message names, which produces "/f0" to "/f7" and then "and 2
  // more".
  for (int i = 0; i < 10; ++i) folders.push_back("/f" + std::to_string(i));
  const auto nowhere = [&](std::string_view) { return agent_cli::ProgramSearch{folders, {"codex"}, {}, false}; };
  auto codex = terminal_profiles::find_profile("codex");
  ASSERT_TRUE(codex);
  EXPECT_EQ(shells::check_launch(*codex, on_path, false)->command, "codex");
  auto moved = shells::check_launch(*codex, in_tools, false);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->command, "/home/a/.npm-global/bin/codex");
  EXPECT_EQ(moved->program_dir, "/home/a/.npm-global/bin");
  auto missing = shells::check_launch(*codex, nowhere, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "'codex' is not installed, or not on this app's PATH \u2014 so the 'codex' terminal cannot open. Install "
            "it and reopen the tab, or use the 'shell' profile and run it yourself. Looked for codex in 10 folders: "
            "/f0, /f1, /f2, /f3, /f4, /f5, /f6, /f7 and 2 more. On REZ OS the coding agents come with its setup: "
            "open \"Finish setting up REZ OS\" from the apps (it needs the internet), or run `rez-os setup` in a "
            "terminal.");
  auto daemon = terminal_profiles::find_profile("zuzaro-run");
  ASSERT_TRUE(daemon);
  // The search result and the REZ OS flag are the same as for codex, but this program is not a
  // coding agent: its sentence has neither the folders searched nor the setup advice.
  auto no_daemon = shells::check_launch(*daemon, nowhere, true);
  ASSERT_FALSE(no_daemon);
  EXPECT_EQ(no_daemon.error().message,
            "'rez-zuzaro' is not installed, or not on this app's PATH \u2014 so the 'zuzaro-run' terminal cannot "
            "open. Install it and reopen the tab, or use the 'shell' profile and run it yourself.");

  // The Interactive pane's mod folder missing: plain claude, the permission
  // arguments kept; a person's own profile is left as it is.
  terminal_profiles::Profile pane;
  pane.id = "claude-interactive-yolo";
  pane.command = "claude";
  pane.builtin = true;
  pane.shape = "interactive";
  pane.family = "claude";
  // Two options with their values and one lone flag, five arguments in total. Opening plain has to
  // drop each option together with its value, or a stray path or JSON text would reach claude as
  // an argument.
  pane.args = {"--plugin-dir", "/no/such/mods", "--settings", R"({"tui":"fullscreen"})",
               "--dangerously-skip-permissions"};
  EXPECT_EQ(shells::check_launch(pane, on_path, false)->args,
            (std::vector<std::string>{"--dangerously-skip-permissions"}));
  pane.builtin = false;
  EXPECT_EQ(shells::check_launch(pane, on_path, false)->args.size(), 5u);
}

TEST(ProfileLaunch, ClaudeSettingsThatSetTheGitBashPath) {
  // A blank text, a number, an env that is not an object, and text that is not a JSON object all
  // count as not set, without an error.
  const std::pair<const char*, bool> cases[] = {
      {R"({"env":{"CLAUDE_CODE_GIT_BASH_PATH":"C:\\Git\\bin\\bash.exe"}})", true},
      {R"({"env":{"CLAUDE_CODE_GIT_BASH_PATH":"   "}})", false},
      {R"({"env":{"CLAUDE_CODE_GIT_BASH_PATH":1}})", false},
      {R"({"env":[]})", false},
      {"not json", false},
      {"[]", false},
  };
  for (auto [in, want] : cases) EXPECT_EQ(shells::settings_sets_git_bash_path(in), want) << in;
}

// The Windows forms as pure code: the distributions `wsl.exe -l -q` lists
// become shells, an agent inside one is a profile of its own, and Claude's
// Git Bash variable comes only with a detected Git Bash no setting names.
TEST(ProfileLaunch, WslDistributionsAgentsInsideThemAndGitBash) {
  // The length is given because the text holds NULs and would otherwise end after the U. The 26
  // bytes are the 12 characters of the name and the carriage return, two bytes each; the line feed
  // comes from the next piece. An octal escape takes at most three digits, so \0002 is a NUL
  // followed by the digit 2.
  const std::string listing = std::string("U\0b\0u\0n\0t\0u\0-\0002\0002\0.\0000\0004\0\r\0\n\0", 26) + "\n  \nDebian\r\n";
  const auto wsl = shells::wsl_shells(listing, "C:\\Windows\\System32\\wsl.exe");
  ASSERT_EQ(wsl.size(), 2u);
  EXPECT_EQ(wsl[0].id, "wsl:Ubuntu-22.04");
  EXPECT_EQ(wsl[0].label, "Ubuntu-22.04 (WSL)");
  EXPECT_EQ(wsl[1].id, "wsl:Debian");
  EXPECT_EQ(wsl[1].source, "wsl.exe -l -q");
  shell_pref::Inventory inv;
  inv.shells = wsl;
  auto agent = shells::profile_for_ref("wsl-agent:claude:Ubuntu-22.04", inv);
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->label, "claude (Ubuntu-22.04, WSL)");
  EXPECT_EQ(agent->command, "C:\\Windows\\System32\\wsl.exe");
  EXPECT_EQ(agent->args, (std::vector<std::string>{"-e", "bash", "-lic", "exec claude"}));
  EXPECT_TRUE(agent->manual);
  EXPECT_FALSE(agent->agent_kind);
  // These fail for different reasons: no distribution part, an agent that is not known, and a
  // distribution missing from the list.
  for (const char* none : {"wsl-agent:claude", "wsl-agent:nosuch:Debian", "wsl-agent:claude:Arch"})
    EXPECT_FALSE(shells::profile_for_ref(none, inv)) << none;

  // A shell id of 81 letters breaks the rule: it is known only when this
  // machine has such a shell.
  EXPECT_TRUE(shells::resolve_profile("terminal.defaultProfile", "shell:pwsh"));
  const auto refused = shells::resolve_profile("terminal.defaultProfile", "shell:" + std::string(81, 'a'));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("terminal.defaultProfile 'shell:aaa")) << refused.error().message;

  rez::testing::TempDir d;
  const auto home = d / "home";
  // HOME points into the temporary folder and both variables are cleared before the first call, so
  // the real settings and environment of whoever runs the test cannot decide the answers.
  rez::env::set_process("HOME", home);
  rez::env::unset_process("CLAUDE_CONFIG_DIR");
  rez::env::unset_process("CLAUDE_CODE_GIT_BASH_PATH");
  shell_pref::Inventory bash;
  bash.shells.push_back({"git-bash", "Git Bash", "C:\\Git\\bin\\bash.exe", "git-bash"});
  const auto sets = [&](const std::filesystem::path& f) {
    rez::testing::write_file(f, R"({"env":{"CLAUDE_CODE_GIT_BASH_PATH":"C:\\Git\\bin\\bash.exe"}})");
  };
  const std::string folder = (d / "proj").string();
  using Env = std::optional<std::pair<std::string, std::string>>;
  const Env wanted = std::pair<std::string, std::string>{"CLAUDE_CODE_GIT_BASH_PATH", "C:\\Git\\bin\\bash.exe"};
  EXPECT_EQ(shells::claude_git_bash_env("claude", folder, bash), wanted);
  EXPECT_EQ(shells::claude_git_bash_env("claude.exe", folder, bash), Env());
  EXPECT_EQ(shells::claude_git_bash_env("claude", folder, shell_pref::Inventory{}), Env());
  // A settings file that is present but holds a blank path does not count as setting it, so the
  // variable is still supplied.
  rez::testing::write_file(d / "proj" / ".claude" / "settings.local.json", R"({"env":{"CLAUDE_CODE_GIT_BASH_PATH":"   "}})");
  EXPECT_EQ(shells::claude_git_bash_env("claude", folder, bash), wanted);
  sets(d / "proj" / ".claude" / "settings.local.json");
  EXPECT_EQ(shells::claude_git_bash_env("claude", folder, bash), Env());
  // The project's settings still name a path, but without a folder they are not consulted, so the
  // variable comes back. The next step puts the same setting under HOME, where it counts even
  // without a folder.
  EXPECT_EQ(shells::claude_git_bash_env("claude", std::nullopt, bash), wanted);
  sets(home / ".claude" / "settings.json");
  EXPECT_EQ(shells::claude_git_bash_env("claude", std::nullopt, bash), Env());
}

TEST(ProfileLaunch, TheTerminalStartOfAPlanAndOfAProfile) {
  pty::SpawnSpec spec;
  spec.env = {{"A", "old"}, {"B", "kept"}};
  // A is in both the plan and the start, and the plan's value wins; B is in the start alone and
  // survives. The recorded command is the text passed in, not the shell's path.
  shells::apply_plan({"/usr/bin/zsh", {"-l"}, {{"A", "new"}}}, spec, "npm run dev");
  EXPECT_EQ(spec.program, "/usr/bin/zsh");
  EXPECT_EQ(spec.args, (std::vector<std::string>{"-l"}));
  EXPECT_EQ(spec.env, (std::map<std::string, std::string>{{"A", "new"}, {"B", "kept"}}));
  EXPECT_EQ(spec.command_shown, "npm run dev");
  EXPECT_TRUE(spec.shell_plan);

  terminal_profiles::Profile p;
  p.command = "/home/a/.npm-global/bin/codex";
  p.args = {"--x"};
  p.cwd = "/w";
  p.program_dir = "/home/a/.npm-global/bin";
  auto s = shells::spawn_spec_for_profile(p, 120, 40);
  EXPECT_EQ(s.program, p.command);
  EXPECT_EQ(s.args, p.args);
  EXPECT_EQ(s.cwd, "/w");
  EXPECT_EQ(s.cols, 120);
  EXPECT_EQ(s.rows, 40);
  // This has to come before the lookup below, since indexing a map adds a missing key and would
  // hide that PATH was never set.
  ASSERT_TRUE(s.env.count("PATH"));
  EXPECT_EQ(s.env["PATH"].rfind("/home/a/.npm-global/bin:", 0), 0u) << s.env["PATH"];
  p.program_dir.reset();
  // Without a program folder PATH is left out of the start's variables altogether, not set to an
  // unchanged copy.
  EXPECT_FALSE(shells::spawn_spec_for_profile(p, 80, 24).env.count("PATH"));
}

}  // namespace
}  // namespace rez
