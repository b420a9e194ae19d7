// Launching: an authored entry composed per shell kind (the Windows forms
// are pure text and tested as text), the script found by id and checked
// against this machine, a real bash running the composed line, and the
// environment's plain values and vault scopes.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "files/run_scripts/discover.hpp"
#include "files/run_scripts/launch.hpp"
#include "secrets/vault/local_file.hpp"

namespace rez::run_scripts {
namespace {

namespace fs = std::filesystem;

// One argv entry goes through several shell kinds so that their quoting can be compared: the space
// in "a b" and the apostrophe in "it's" each need a different form per shell. The POSIX and cmd
// forms leave the plain word echo bare, while fish and PowerShell quote it too.
TEST(RunLaunch, EachShellKindItsOwnForm) {
  testing::TempDir d;
  CustomEntry argv_entry;
  argv_entry.argv = std::vector<std::string>{"echo", "a b", "it's"};
  // An earlier step shows the joining: a newline for bash, fish and PowerShell, `&&` for cmd.
  argv_entry.before = {"cd web"};
  CustomEntry command_entry;
  command_entry.command = "npm run dev";
  CustomEntry script_entry;
  // Two lines make cmd refuse, since its steps have to fit on one command line.
  script_entry.script = "one\ntwo";
  const struct {
    const char* kind;
    const CustomEntry* entry;
    std::vector<std::string> want;  // argv after the shell's path, or {"!", sentence}
  } cases[] = {
      {"bash", &argv_entry, {"-ec", "cd web\necho 'a b' 'it'\\''s'"}},
      {"git-bash", &command_entry, {"--login", "-ec", "npm run dev"}},
      {"fish", &argv_entry, {"-c", "cd web\n'echo' 'a b' 'it\\'s'"}},
      {"pwsh", &argv_entry, {"-NoLogo", "-NoProfile", "-Command", "$ErrorActionPreference = 'Stop'\ncd web\n& 'echo' 'a b' 'it''s'"}},
      {"cmd", &argv_entry, {"/d", "/s", "/c", "cd web && echo \"a b\" it's"}},
      {"cmd", &script_entry,
       {"!", "a script of several lines cannot run in cmd.exe; give it a `shell` (bash, pwsh) or write it as one command line"}},
      {"nu", &argv_entry,
       {"!", "Nu has no quoting Rez knows for an `argv` step; write the script as a `command`, or give it a `shell` (bash, pwsh)"}},
      {"nu", &command_entry, {"-c", "npm run dev"}},
  };
  for (const auto& c : cases) {
    // The label is "Nu" for every kind, but it shows up only in the refusal of the nu row. The one
    // variable is there to prove that the shell's environment reaches the launch.
    const ShellSpec shell{c.kind, "Nu", "/usr/bin/" + std::string(c.kind), {}, {{"MSYSTEM", "MINGW64"}}, c.kind};
    auto got = shell_launch(*c.entry, d.path(), shell, d.path());
    // A leading "!" marks a row that must fail with the sentence after it.
    if (c.want.front() == "!") {
      ASSERT_FALSE(got) << c.kind;
      EXPECT_EQ(got.error().message, c.want[1]);
      continue;
    }
    ASSERT_TRUE(got) << c.kind << ": " << got.error().message;
    EXPECT_EQ(got->argv.front(), shell.path);
    // The shell's path was compared above, so the table holds just the arguments that follow it.
    EXPECT_EQ(std::vector<std::string>(got->argv.begin() + 1, got->argv.end()), c.want) << c.kind;
    EXPECT_EQ(got->env, shell.env);
  }
  const ShellSpec wsl{"wsl:Ubuntu", "Ubuntu (WSL)", "wsl.exe", {"-d", "Ubuntu"}, {}, "wsl"};
  // The folder in WSL form differs from the plain folder passed before it, so the expected `--cd
  // /mnt/c/x` proves which of the two was used.
  auto w = shell_launch(command_entry, d.path(), wsl, d.path(), "/mnt/c/x");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->argv, (std::vector<std::string>{"wsl.exe", "-d", "Ubuntu", "--cd", "/mnt/c/x", "--", "bash", "-ec", "npm run dev"}));
}

// Covers the checks made before a script may start: its platform, its program, and whether the id
// exists at all. Ids are made of "custom", the entry's folder and its own id, with "." for the
// repository itself.
TEST(RunLaunch, AScriptFoundByIdRunsInItsFolder) {
  testing::TempDir d;
  fs::create_directories(d / "web");
  // The missing program is named three ways, as an `argv`, as the first word of a `command`, and
  // after an assignment, because the lookup treats the last one differently.
  testing::write_file(d / ".rez/run.json",
                      R"({"scripts":[{"id":"where","cwd":"web","command":"pwd; echo $GREETING"},)"
                      R"({"id":"mac","argv":["true"],"platforms":["macos"]},)"
                      R"({"id":"gone-prog","argv":["no-such-program-here"]},)"
                      R"({"id":"gone-word","command":"no-such-program-here --x"},)"
                      R"({"id":"assign","command":"X=1 no-such-program-here"},)"
                      R"({"id":"own","cwd":"web","argv":["./tool"]},{"id":"own-gone","argv":["./tool"]}]})");
  testing::write_file(d / "web/tool", "#!/bin/sh\necho own\n");
  // The execute permission lets ./tool count as a program that can be run.
  fs::permissions(d / "web/tool", fs::perms::owner_all);
  auto s = launch_by_id(d.path(), "custom:web:where", std::nullopt);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->cwd, (d / "web").string());
  // The launch carries the folder beside argv, not inside it, so the test changes there itself.
  // GREETING is set outside and must be expanded by the inner shell, which shows that the joined
  // argv kept `$GREETING` untouched.
  const auto ran = testing::run_shell("cd " + posix_quote(*s->cwd) + " && GREETING=hi " + shell_join(s->argv));
  EXPECT_EQ(ran.out, fs::canonical(d / "web").string() + "\nhi\n");
  // The expected sentence names linux as this machine, so the test holds on Linux alone.
  EXPECT_EQ(launch_by_id(d.path(), "custom:.:mac", std::nullopt).error().message,
            "This script runs on macos only — this machine is linux.");
  EXPECT_EQ(script_unavailable_text(d.path(), "custom:.:mac"), "This script runs on macos only — this machine is linux.");
  // A script that can run gives no sentence, the same answer as for an id that does not exist.
  EXPECT_EQ(script_unavailable_text(d.path(), "custom:web:where"), std::nullopt);
  EXPECT_EQ(launch_by_id(d.path(), "custom:.:gone-prog", std::nullopt).error().message,
            "`no-such-program-here` is not on PATH");
  EXPECT_EQ(launch_by_id(d.path(), "custom:.:gone-word", std::nullopt).error().message,
            "`no-such-program-here` is not on PATH");
  EXPECT_TRUE(launch_by_id(d.path(), "custom:.:assign", std::nullopt)) << "a first word with '=' is not looked up";
  // A program named by a relative path is looked for in the script's own
  // folder, whatever the service's working folder is.
  EXPECT_TRUE(launch_by_id(d.path(), "custom:web:own", std::nullopt)) << "./tool in web/";
  // The same ./tool as above, but looked for in the repository's top folder, where no such file
  // was written.
  EXPECT_EQ(launch_by_id(d.path(), "custom:.:own-gone", std::nullopt).error().message, "`./tool` is not on PATH");
  EXPECT_EQ(launch_by_id(d.path(), "custom:.:gone", std::nullopt).error().message,
            "Script custom:.:gone is not defined in " + d.path().string() + " any more");
}

// Needs no vault set up: plain values are copied, and an unknown scope is refused before any entry
// is listed.
TEST(RunLaunch, PlainValuesAndAnUnknownScope) {
  Env env{{"A", EnvValue::literal("1")}, {"B", EnvValue::literal("two words")}};
  auto plain = vault_env("p", env);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, (std::map<std::string, std::string>{{"A", "1"}, {"B", "two words"}}));
  env["T"] = EnvValue{"TOKEN", true, "github", std::string("team")};
  EXPECT_EQ(vault_env("p", env).error().message,
            "env T names an unknown vault scope 'team' (expected \"project\" or \"global\")");
}

// A real vault file: the project's entry first, then the machine's; a
// scope names one alone; the value reaches the child's environment only.
TEST(RunLaunch, VaultReferencesFromTheProjectThenTheMachine) {
  testing::TempDir t;
  // Both variables have to be set before the first `store_entry`, so that the test works on a
  // vault of its own in the temporary folder.
  testing::ScopedEnv keychain("REZ_KEYCHAIN", "memory");
  testing::ScopedEnv config("XDG_CONFIG_HOME", t.path().string());
  // The same service and name are stored in both scopes with different values, so the value that
  // comes back tells which scope answered.
  ASSERT_TRUE(vault::store_entry("github", "TOKEN", "s3", std::string("p"), {}));
  ASSERT_TRUE(vault::store_entry("github", "TOKEN", "machine-wide", std::nullopt, {}));
  // Stored for the machine alone: found from project "p" without a scope, and reported as not set
  // once the scope is "project".
  ASSERT_TRUE(vault::store_entry("npm", "ONLY_GLOBAL", "g1", std::nullopt, {}));
  auto ref = [](std::string name, std::string service, std::optional<std::string> scope = std::nullopt) {
    return EnvValue{std::move(name), true, std::move(service), std::move(scope)};
  };
  const struct {
    std::string project;
    EnvValue value;
    std::string want;  // the value, or the sentence
  } cases[] = {
      {"p", ref("TOKEN", "github"), "s3"},
      {"other", ref("TOKEN", "github"), "machine-wide"},
      {"p", ref("TOKEN", "github", "global"), "machine-wide"},
      {"p", ref("ONLY_GLOBAL", "npm"), "g1"},
      {"p", ref("ONLY_GLOBAL", "npm", "project"), "env X refers to vault entry npm/ONLY_GLOBAL which is not set"},
      {"p", ref("TOKEN", "gitlab"), "env X refers to vault entry gitlab/TOKEN which is not set"},
  };
  for (const auto& c : cases) {
    auto got = vault_env(c.project, Env{{"X", c.value}});
    // Value and error sentence are compared through one expression, so a row that should fail
    // cannot pass by returning a value.
    EXPECT_EQ(got ? got->at("X") : got.error().message, c.want) << c.value.value << " " << c.project;
  }

  testing::TempDir repo;
  testing::write_file(repo / ".rez/run.json",
                      R"({"scripts":[{"id":"show","command":"echo tok=$TOKEN","env":{"TOKEN":{"$vault":"TOKEN","service":"github"}}}]})");
  auto s = launch_by_id(repo.path(), "custom:.:show", std::nullopt);
  ASSERT_TRUE(s) << s.error().message;
  // The script lists the variable's name while its value is still a reference; `vault_env` fills
  // it in below.
  EXPECT_EQ(env_names(*s), std::vector<std::string>{"TOKEN"});
  EXPECT_EQ(shell_join(s->argv).find("s3"), std::string::npos) << "never in argv";
  auto env = vault_env("p", s->env);
  ASSERT_TRUE(env);
  // The value is handed over as a variable of the child, and the `$TOKEN` in argv is expanded
  // there, giving "tok=s3".
  const auto ran = testing::run_shell("TOKEN=" + posix_quote(env->at("TOKEN")) + " " + shell_join(s->argv));
  EXPECT_EQ(ran.out, "tok=s3\n");
}

}  // namespace
}  // namespace rez::run_scripts
