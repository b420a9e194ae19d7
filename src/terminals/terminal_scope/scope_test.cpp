/*
 * Tests how rez::terminal_scope limits a terminal's or a check's memory, from the text of a limit
 * to the report about it. Limits are parsed, settings are picked from the environment,
 * workspace.json or the defaults, and the result becomes a systemd-run command line when a scope
 * can be made. The tests share process-wide state: environment variables, the root given to
 * set_root and the remembered outcome of scope starts. CleanScopeEnv takes care of the first two
 * for the settings tests, while tests that change PATH put a fake systemd-run script first on it
 * and set the old value back at their end.
 */
#include "base/env/env.hpp"
#include "terminals/terminal_scope/scope.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "terminals/child_env/env_rules.hpp"

namespace ts = rez::terminal_scope;
namespace json = rez::json;

namespace {

// Terminals and checks have separate variables for the same four settings. A variable missing from
// this list could reach a test from the shell that started it and change the expected defaults.
constexpr const char* kVars[] = {"REZ_TERMINAL_MEMORY_HIGH", "REZ_TERMINAL_MEMORY_MAX", "REZ_TERMINAL_MEMORY_SWAP",
                                 "REZ_TERMINAL_SCOPE",       "REZ_CHECK_MEMORY_HIGH",   "REZ_CHECK_MEMORY_MAX",
                                 "REZ_CHECK_MEMORY_SWAP",    "REZ_CHECK_SCOPE"};

// Every scope variable unset, and a projects root without settings, for the
// test's length.
struct CleanScopeEnv {
  rez::testing::TempDir root;
  CleanScopeEnv() {
    for (auto v : kVars) rez::env::unset_process(v);
    ts::set_root(root.path());
  }
  // Unsets again so that values set by one test do not reach the next one in the same process; as
  // a destructor it also runs when an ASSERT leaves the test early. PATH is not in the list, so a
  // test that changes it has to restore it.
  ~CleanScopeEnv() {
    for (auto v : kVars) rez::env::unset_process(v);
  }
  // The argument is pasted in as raw JSON, so it has to be a valid value by itself: {"high":"3G"}
  // is stored as {"terminal":{"memory":{"high":"3G"}}}.
  void machine(const std::string& memory) {
    rez::testing::write_file(root / "workspace.json", R"({"terminal":{"memory":)" + memory + "}}");
  }
};

// Sizes count in powers of two: G is 1073741824 bytes, so the 6G default is 6442450944, the number
// that turns up in the systemd properties below.
constexpr std::uint64_t G = 1ull << 30;

}  // namespace

// Case, surrounding blanks and a trailing B make no difference, and fractions are allowed: 1.5g is
// 1.5 * 1073741824 = 1610612736. A number too large for 64 bits is held at UINT64_MAX instead of
// wrapping round to a small limit. The smallest limit is inclusive: 256M passes and 255M is
// refused, yet 0 is accepted because it means off.
TEST(MemoryScope, LimitsFromText) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;  // none: off
    const char* refusal;                 // else the refusal
  } cases[] = {
      {"6G", 6 * G, nullptr},
      {"6GB", 6 * G, nullptr},
      {" 1.5g ", 1610612736, nullptr},
      {"256M", 268435456, nullptr},
      {"512 mb", 512ull << 20, nullptr},
      {"1t", 1ull << 40, nullptr},
      {"OFF", std::nullopt, nullptr},
      {" none ", std::nullopt, nullptr},
      {"0", std::nullopt, nullptr},
      {"unlimited", std::nullopt, nullptr},
      {"99999999999999999999t", UINT64_MAX, nullptr},
      {"255M", std::nullopt, "'255M' is below the smallest limit, 256M; use off for no limit"},
      {"100m", std::nullopt, "'100m' is below the smallest limit, 256M; use off for no limit"},
      {"lots", std::nullopt, "'lots' is not a size: use a number with M or G (6G, 512M) or off"},
      {"6X", std::nullopt, "'6X' is not a size: use a number with M or G (6G, 512M) or off"},
      {"1.2.3G", std::nullopt, "'1.2.3G' is not a size: use a number with M or G (6G, 512M) or off"},
      {" ", std::nullopt, "'' is not a size: use a number with M or G (6G, 512M) or off"},
  };
  for (const auto& c : cases) {
    auto got = ts::parse_limit(c.text);
    // A result holds either a limit or an error, so the ASSERT has to stop the test before the
    // wrong side is read. The error() in the other branch's message is only evaluated when that
    // assertion fails.
    if (c.refusal) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.refusal);
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(got->bytes, c.bytes) << c.text;
    }
  }
}

// Each setting is resolved by itself: a usable variable wins, then the machine's value, then the
// default. A value that is refused is skipped with a note, so one bad entry cannot cost the
// terminal its other limits.
TEST(MemoryScope, SettingsComeFromTheEnvironmentTheMachineOrTheDefault) {
  CleanScopeEnv env;
  auto s = ts::terminal_settings();
  EXPECT_EQ(s.high.value.bytes, 6 * G);
  EXPECT_EQ(s.max.value.bytes, 8 * G);
  EXPECT_EQ(s.swap.value.bytes, 2 * G);
  EXPECT_TRUE(s.scope_on);
  EXPECT_EQ(s.high.source, ts::SettingSource::Default);
  EXPECT_EQ(s.scope_source, ts::SettingSource::Default);
  EXPECT_TRUE(s.notes.empty());

  // Each setting meets a different obstacle here: high has a bad variable over a good stored
  // value, max a good variable over a bad stored one, swap a blank variable over a number, and
  // scope a bad variable over a stored word.
  env.machine(R"({"high":"3G","max":"lots","swap":7,"scope":"yes"})");
  rez::env::set_process("REZ_TERMINAL_MEMORY_MAX", "4G");
  rez::env::set_process("REZ_TERMINAL_MEMORY_HIGH", "lots");
  rez::env::set_process("REZ_TERMINAL_MEMORY_SWAP", "   ");
  rez::env::set_process("REZ_TERMINAL_SCOPE", " maybe");
  s = ts::terminal_settings();
  EXPECT_EQ(s.max.value.bytes, 4 * G);
  EXPECT_EQ(s.max.source, ts::SettingSource::Env);
  EXPECT_EQ(s.max.env, "REZ_TERMINAL_MEMORY_MAX");
  EXPECT_EQ(s.high.value.bytes, 3 * G) << "a bad variable falls through to the machine's value";
  EXPECT_EQ(s.high.source, ts::SettingSource::Machine);
  EXPECT_EQ(s.swap.source, ts::SettingSource::Default) << "a member that is not text, and a blank variable, say nothing";
  // The stored "yes" is neither auto nor off; reading it gives an enabled scope credited to the
  // machine, without a note. Saving is stricter: validate_memory_setting refuses the same word.
  EXPECT_TRUE(s.scope_on);
  EXPECT_EQ(s.scope_source, ts::SettingSource::Machine);
  // Comparing the whole list also proves what stays silent: the blank swap variable, the stored
  // number 7 and the stored "yes". The scope note quotes its text with the leading blank kept.
  EXPECT_EQ(s.notes, (std::vector<std::string>{
                         "REZ_TERMINAL_MEMORY_HIGH: 'lots' is not a size: use a number with M or G (6G, 512M) or off; ignored",
                         "REZ_TERMINAL_SCOPE: ' maybe' is not auto or off; ignored"}));
  // The machine's max was never reached: the variable won, so no note for it.

  rez::env::set_process("REZ_TERMINAL_SCOPE", "off");
  s = ts::terminal_settings();
  EXPECT_FALSE(s.scope_on);
  EXPECT_EQ(s.scope_source, ts::SettingSource::Env);

  // With the variable gone, the stored "lots" is finally reached, refused and noted under its
  // settings path, and max drops to the default. This also shows that the settings are read anew
  // at each call.
  rez::env::unset_process("REZ_TERMINAL_MEMORY_MAX");
  s = ts::terminal_settings();
  EXPECT_EQ(s.max.source, ts::SettingSource::Default);
  EXPECT_EQ(s.notes.front(), "REZ_TERMINAL_MEMORY_HIGH: 'lots' is not a size: use a number with M or G (6G, 512M) or off; ignored");
  EXPECT_EQ(s.notes.at(1), "terminal.memory.max: 'lots' is not a size: use a number with M or G (6G, 512M) or off; ignored");
}

// systemd expands variables in a command line and reads $$ as one literal $. Doubling is not
// repeatable: a word already doubled is doubled again ($$ becomes $$$$), so a word may pass
// through here only once.
TEST(MemoryScope, SystemdWordsDoubleEveryDollar) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"plain", "plain"}, {"$", "$$"}, {"a$b", "a$$b"}, {"$$", "$$$$"}, {"${HOME}/x$", "$${HOME}/x$$"}};
  for (const auto& [word, escaped] : cases) EXPECT_EQ(ts::systemd_word(word), escaped) << word;
}

TEST(MemoryScope, TheWrappedCommandLine) {
  CleanScopeEnv env;
  rez::env::set_process("REZ_TERMINAL_MEMORY_MAX", "4G");
  rez::env::set_process("REZ_TERMINAL_MEMORY_SWAP", "off");
  auto s = ts::terminal_settings();
  const ts::Availability yes{true, "/usr/bin/systemd-run", {}};
  // Both the program and an argument contain a $, to pin down which of them is escaped. The "--"
  // in the expected list ends systemd-run's own options, so what follows is taken as the command
  // even if it begins with a dash.
  auto c = ts::wrap_command("/opt/a$b/prog", {"x", "$HOME"}, s, yes, "REZ terminal run-1");
  EXPECT_TRUE(c.scoped);
  EXPECT_EQ(c.program, "/usr/bin/systemd-run");
  EXPECT_EQ(c.args, (std::vector<std::string>{"--user", "--scope", "--quiet", "--collect", "--description=REZ terminal run-1",
                                              "-p", "MemoryHigh=6442450944", "-p", "MemoryMax=4294967296", "-p",
                                              "OOMPolicy=continue", "--", "/opt/a$$b/prog", "x", "$HOME"}))
      << "high stays above max for a terminal; an off swap adds nothing; only the program's $ is doubled";

  s.avoid_oomd = true;
  c = ts::wrap_command("p", {}, s, yes, "d");
  // With no arguments the list ends in the property, "--" and "p", which puts the property third
  // from the end.
  EXPECT_EQ(c.args.at(c.args.size() - 3), "ManagedOOMPreference=avoid");

  // The two ways to lose the scope: it is wanted but unavailable, or available but switched off.
  // Either way the command has to come back unchanged, so that the terminal still starts, only
  // without limits.
  for (const auto& [avail, on] : {std::pair{ts::Availability{false, {}, "no"}, true}, std::pair{yes, false}}) {
    s.scope_on = on;
    c = ts::wrap_command("p", {"a"}, s, avail, "d");
    EXPECT_FALSE(c.scoped);
    EXPECT_EQ(c.program, "p");
    EXPECT_EQ(c.args, std::vector<std::string>{"a"});
  }

  // With scopes available (a fake systemd-run first on PATH: the real one
  // needs a user manager), a check keeps its soft limit under a smaller hard
  // one while a terminal does not, and a check can turn its scope off.
  rez::testing::TempDir bin;
  rez::testing::write_file(bin / "systemd-run", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(bin / "systemd-run", std::filesystem::perms::owner_all);
  // Copied into a string because the pointer from getenv may no longer be valid once PATH is
  // changed.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  rez::env::set_process("PATH", (bin.path().string() + ":" + old_path).c_str());
  // An earlier failed start counts until a probe succeeds, so this probe must pass before the
  // calls below can be expected to give scoped commands.
  ASSERT_TRUE(ts::probe().available);
  const auto has = [](const ts::ScopedCommand& c, const std::string& arg) {
    return std::find(c.args.begin(), c.args.end(), arg) != c.args.end();
  };
  // 3758096384 is 3.5 GiB, seven eighths of 4 GiB.
  EXPECT_TRUE(has(ts::check_command("p", {}, "REZ features check"), "MemoryHigh=3758096384"));
  EXPECT_TRUE(has(ts::scoped_terminal_command("p", {}, "d", std::nullopt), "MemoryHigh=6442450944"));
  // Limits given for one terminal act differently from its settings: a hard limit of 2 GiB pulls
  // the soft one down to seven eighths of it, 1879048192, where the 4G variable above left high at
  // 6 GiB.
  auto t = ts::scoped_terminal_command("p", {}, "d", ts::Overrides{std::nullopt, ts::MemoryLimit{2 * G}, true});
  EXPECT_TRUE(has(t, "MemoryMax=2147483648"));
  EXPECT_TRUE(has(t, "MemoryHigh=1879048192"));
  EXPECT_TRUE(has(t, "ManagedOOMPreference=avoid"));
  // systemd-run is still available here, so the missing scope can only come from the switch. The
  // terminal's switch is not set until after this check.
  rez::env::set_process("REZ_CHECK_SCOPE", "off");
  EXPECT_FALSE(ts::check_command("p", {}, "d").scoped);
  rez::env::set_process("REZ_TERMINAL_SCOPE", "off");
  EXPECT_FALSE(ts::scoped_terminal_command("p", {}, "d", std::nullopt).scoped);
  rez::env::set_process("PATH", old_path.c_str());
}

TEST(MemoryScope, TheProbeRunsTheSystemdRunItFinds) {
  // Fake systemd-run programs first on PATH: the real one needs a user
  // manager, which a test machine does not have.
  rez::testing::TempDir bin;
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The first script records its arguments, drops the five that belong to systemd-run ("--user
  // --scope --quiet --collect --") and runs the rest, as the real program would. The other two
  // fail with and without output: the reason is the first line of stderr, or the exit code when
  // nothing was printed.
  struct Case {
    const char* script;
    bool available;
    const char* reason;
  } cases[] = {
      {"#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\nshift 5\nexec \"$@\"\n", true, nullptr},
      {"#!/bin/sh\necho 'Failed to connect to bus: No medium found' >&2\necho second >&2\nexit 1\n", false,
       "systemd-run --user --scope could not make a scope: Failed to connect to bus: No medium found"},
      {"#!/bin/sh\nexit 3\n", false, "systemd-run --user --scope could not make a scope: it exited with code 3"},
  };
  for (const auto& c : cases) {
    // The same path gets a new script each round, so an answer kept from the previous round would
    // fail the next case.
    rez::testing::write_file(bin / "systemd-run", c.script);
    std::filesystem::permissions(bin / "systemd-run", std::filesystem::perms::owner_all);
    rez::env::set_process("PATH", (bin.path().string() + ":" + old_path).c_str());
    auto a = ts::probe();
    EXPECT_EQ(a.available, c.available) << c.script;
    if (c.available) {
      EXPECT_EQ(a.program, (bin / "systemd-run").string());
      EXPECT_EQ(rez::testing::read_file(bin / "args"), "--user --scope --quiet --collect -- true\n");
    } else {
      EXPECT_EQ(a.reason, c.reason);
    }
  }
  // PATH is cut down to the temporary folder alone; with the old value behind it, a systemd-run
  // installed on the machine could still be found.
  rez::env::set_process("PATH", bin.path().c_str());
  std::filesystem::remove(bin / "systemd-run");
  EXPECT_EQ(ts::probe().reason, "systemd-run was not found on the PATH");

  // A failed scoped start counts until a probe succeeds.
  ts::note_scope_failure("Failed to connect to bus");
  auto a = ts::availability();
  EXPECT_FALSE(a.available);
  rez::env::set_process("PATH", old_path.c_str());
}

// Whether there is an answer depends on failure wording somewhere in the output, but the text
// returned is the first non-blank line, trimmed. In the second case the failure stands on line two
// and line one is still what comes back.
TEST(MemoryScope, ScopeFailuresInOutput) {
  EXPECT_EQ(ts::scope_failure_line("\n  Failed to connect to bus: No medium found  \nmore\n"),
            "Failed to connect to bus: No medium found");
  EXPECT_EQ(ts::scope_failure_line("REZ hid 1 secret env var\nFailed to allocate scope\n"), "REZ hid 1 secret env var")
      << "the first non-blank line, as the output has it";
  EXPECT_EQ(ts::scope_failure_line("exit 1: something else"), std::nullopt);
  EXPECT_EQ(ts::scope_failure_line(""), std::nullopt);
}

// Saving is strict where reading is forgiving: a bad value is refused with its full setting name
// instead of being skipped. High may equal max, and with max off there is nothing for high to
// exceed, so 5G is accepted.
TEST(MemoryScope, SettingCheckOnSave) {
  struct Case {
    const char* doc;
    const char* refusal;  // null: saves
  } cases[] = {
      {R"({})", nullptr},
      {R"({"high":"4G","max":"4G","swap":"off","scope":" Auto "})", nullptr},
      {R"([])", "terminal.memory must be an object: { high, max, swap, scope }"},
      {R"({"low":"1G"})", "terminal.memory.low is not a setting; the settings are high, max, swap and scope"},
      {R"({"max":8})", "terminal.memory.max must be text such as 6G or off"},
      {R"({"swap":"1M"})", "terminal.memory.swap: '1M' is below the smallest limit, 256M; use off for no limit"},
      {R"({"scope":"yes"})", "terminal.memory.scope must be auto or off"},
      {R"({"high":"5G","max":"4G"})", "terminal.memory.high is above max: the soft limit has to be the lower"},
      {R"({"high":"5G","max":"off"})", nullptr},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.doc);
    ASSERT_TRUE(v);
    auto st = ts::validate_memory_setting(*v);
    if (c.refusal) {
      ASSERT_FALSE(st) << c.doc;
      EXPECT_EQ(st.error().message, c.refusal);
    } else {
      EXPECT_TRUE(st) << c.doc << ": " << st.error().message;
    }
  }
}

// An out-of-memory cause outranks a client request even when the request is logged first, since a
// journal can hold both. Where systemd-oomd and the OOM killer are both named, systemd-oomd is the
// answer.
TEST(MemoryScope, JournalAndCgroupReading) {
  EXPECT_EQ(ts::oom_cause_in("a\nrun-p1.scope: systemd-oomd killed 3 processes\nkilled by the OOM killer\n"),
            ts::OomCause::Oomd);
  EXPECT_EQ(ts::oom_cause_in("Stopped on client request\nx: Failed with result 'oom-kill'.\n"), ts::OomCause::Kernel);
  EXPECT_EQ(ts::oom_cause_in("Stopped on client request\n"), ts::OomCause::ClientRequest);
  EXPECT_EQ(ts::oom_cause_in(""), ts::OomCause::None);

  // Only the "0::" line, the cgroup v2 entry, is used; v1 lines are passed over even when they
  // come first, and an entry with no path gives no answer.
  EXPECT_EQ(ts::cgroup_path("12:cpu:/x\n0::/user.slice/user-1000.slice/user@1000.service/app.slice/a.scope\n"),
            "/user.slice/user-1000.slice/user@1000.service/app.slice/a.scope");
  EXPECT_EQ(ts::cgroup_path("0::\n"), std::nullopt);
  EXPECT_EQ(ts::cgroup_path("1:name=systemd:/a\n"), std::nullopt);
}

TEST(MemoryScope, TheReport) {
  ts::ScopeSettings s;
  // 1.5 GiB is not a whole number of G, so it is shown as 1536M.
  s.high = {ts::MemoryLimit{1610612736}, ts::SettingSource::Machine, std::nullopt};
  // One byte over 6 GiB is shown as 6144M, rounded down, while bytes keeps the exact 6442450945.
  s.max = {ts::MemoryLimit{6 * G + 1}, ts::SettingSource::Env, "REZ_TERMINAL_MEMORY_MAX"};
  s.swap = {ts::MemoryLimit{}, ts::SettingSource::Default, std::nullopt};
  s.scope_on = false;
  s.scope_source = ts::SettingSource::Machine;
  // The scope is switched off and the availability is left empty, so the reason in the report has
  // to come from the setting. The JSON is compared as text, which makes the order of keys part of
  // what is checked.
  auto r = ts::memory_report(s, {}, {"A"}, {}, {"FOO_SECRET"},
                             "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-kivd-1.scope\n");
  EXPECT_EQ(json::write(*r.find("high")),
            R"j({"key":"high","value":"1536M","bytes":1610612736,"source":"machine","sourceLabel":"this machine's settings (terminal.memory.high)","env":null})j");
  EXPECT_EQ(json::write(*r.find("max")),
            R"j({"key":"max","value":"6144M","bytes":6442450945,"source":"env","sourceLabel":"the environment (REZ_TERMINAL_MEMORY_MAX)","env":"REZ_TERMINAL_MEMORY_MAX"})j");
  EXPECT_EQ(json::write(*r.find("swap")),
            R"j({"key":"swap","value":"off","bytes":null,"source":"default","sourceLabel":"built in","env":null})j");
  EXPECT_EQ(json::write(*r.find("scope")),
            R"j({"value":"off","source":"machine","sourceLabel":"this machine's settings (terminal.memory.scope)","env":null,"active":false,"reason":"turned off by this machine's settings (terminal.memory.scope)","via":null})j");
  EXPECT_EQ(json::write(*r.find("ownGroup")),
            R"j({"path":"/sys/fs/cgroup/user.slice/user-1000.slice/user@1000.service/app.slice/app-kivd-1.scope","own":true,"avoid":false})j");
  EXPECT_EQ(json::write(*r.find("environment")->find("builtinKeep")),
            R"j(["*_API_KEY","AWS_*","ANTHROPIC_AUTH_TOKEN","CLAUDE_CODE_OAUTH_TOKEN","GITHUB_TOKEN","GH_TOKEN","GITHUB_PERSONAL_ACCESS_TOKEN","NPM_TOKEN","HF_TOKEN","CLOUDFLARE_API_TOKEN","SUPABASE_ACCESS_TOKEN"])j");

  // With the setting on, the availability decides: its reason is passed on when there is no
  // systemd-run, and reason is null once the scope is active. Without any cgroup text the whole
  // ownGroup is null.
  s.scope_on = true;
  r = ts::memory_report(s, ts::Availability{false, {}, "systemd-run was not found on the PATH"}, {}, {}, {},
                        "0::/system.slice/cron.service\n");
  EXPECT_EQ(*r.find("scope")->find("reason"), json::Value("systemd-run was not found on the PATH"));
  EXPECT_EQ(*r.find("ownGroup")->find("own"), json::Value(false));
  r = ts::memory_report(s, ts::Availability{true, "/bin/systemd-run", {}}, {}, {}, {}, std::nullopt);
  EXPECT_EQ(*r.find("scope")->find("active"), json::Value(true));
  EXPECT_EQ(*r.find("scope")->find("reason"), json::Value(nullptr));
  EXPECT_EQ(*r.find("ownGroup"), json::Value(nullptr));
}

TEST(MemoryScope, TheScopeOfAProcess) {
  EXPECT_EQ(rez::terminal_scope::scope_of_pid(0), std::nullopt);
  // Linux hands out process ids of at most 4194304, so this number, 2147483632, cannot belong to a
  // running process.
  EXPECT_EQ(rez::terminal_scope::scope_of_pid(0x7ffffff0u), std::nullopt);  // no such process
  // Whatever group this test runs in, an answer is a scope's name.
  if (auto mine = rez::terminal_scope::scope_of_pid(static_cast<std::uint32_t>(::getpid())))
    EXPECT_TRUE(mine->ends_with(".scope")) << *mine;
}
