// Razud as the service runs it, against fakes of razud and npm on PATH.
#include "base/env/env.hpp"
#include "kg/razud/razud.hpp"
#include "kg/razud/test_scripts.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/scoped_env.hpp"
#include "proc/launch/spawn.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

namespace {

using namespace rez;
namespace fs = std::filesystem;

// $FAKE/razud prints the version in $FAKE/razud.version (none: it fails),
// answers "check" with {"ok":true} and logs argv and env; $FAKE/npm logs
// argv and env and, when razud.after exists, makes it the version.
struct Fakes_razud {
  // The fakes and their logs live here. The destructor's body runs before members are destroyed,
  // so PATH is restored before the folder object goes away.
  rez::testing::TempDir dir;
  std::string old_path;
  Fakes_razud() {
    const fs::path f = dir.path();
    // The log line is written before the version file is looked for, so calls that fail with exit
    // 1 are logged too. Without razud.version the tool behaves as if it were not installed
    // properly.
    rez::testing::write_file(f / "razud",
                        "#!/bin/sh\nF='" + f.string() +
                            "'\n{ echo \"argv: $*\"; env | sed 's/^/env: /'; } >> \"$F/razud.log\"\n"
                            "[ -f \"$F/razud.version\" ] || exit 1\n"
                            "case \"$1\" in --version) cat \"$F/razud.version\";; check) echo '{\"graph\":{\"ok\":true}}';; "
                            "telemetry) exit 0;; *) echo '{}';; esac\n");
    // Exits 0 whether or not razud.after exists, which lets a test stage an npm that reports
    // success while the tool still does not answer.
    rez::testing::write_file(f / "npm", "#!/bin/sh\nF='" + f.string() +
                                       "'\n{ echo \"argv: $*\"; env | sed 's/^/env: /'; } >> \"$F/npm.log\"\n"
                                       "[ -f \"$F/razud.after\" ] && cp \"$F/razud.after\" \"$F/razud.version\"\nexit 0\n");
    ::chmod((f / "razud").c_str(), 0755);
    ::chmod((f / "npm").c_str(), 0755);
    old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    // The fakes' folder goes in front, so they win over real programs, while sh, env, sed and cat
    // are still found further along.
    rez::env::set_process("PATH", (f.string() + ":" + old_path).c_str());
    // The version is kept per process, so an answer from an earlier test would otherwise leak into
    // this one.
    razud::forget_razud_status();
  }
  ~Fakes_razud() {
    rez::env::set_process("PATH", old_path.c_str());
    razud::forget_razud_status();
  }
  // Changing the file is not enough: the kept version must be forgotten too, or the next status
  // would repeat the old one.
  void version(const std::string& v) {
    rez::testing::write_file(dir / "razud.version", v + "\n");
    razud::forget_razud_status();
  }
};

std::string member(const json::Object& o, std::string_view key) {
  const json::Value whole(o);
  const json::Value* v = whole.find(key);
  return v ? json::write(*v) : "<none>";
}

// Moves one fake through three states: no version file, a version off the pin, and the pinned one.
// Only the last is given a repository, because files and wiringFresh appear only then.
TEST(RazudStatus, NotInstalledOffPinAndPinned) {
  Fakes_razud f;
  auto none = razud::engine_status(std::nullopt, std::nullopt);
  EXPECT_EQ(member(none, "engine"), "\"tree-sitter\"");
  EXPECT_EQ(member(none, "reason"), "\"not-installed\"");
  EXPECT_EQ(member(none, "pin"), "\"0.16.0\"");
  EXPECT_EQ(member(none, "version"), "null");
  EXPECT_EQ(member(none, "files"), "<none>");
  f.version("0.15.0");
  auto off = razud::engine_status(std::nullopt, std::nullopt);
  EXPECT_EQ(member(off, "reason"), "\"off-pin\"");
  EXPECT_EQ(member(off, "pinOk"), "false");
  // The blanks around the number check that spaces in the tool's output do not make a pinned
  // version look off-pin.
  f.version(" 0.16.0 ");
  rez::testing::TempDir repo;
  rez::testing::write_file(repo / "src/a.rs", "fn main() {}\n");
  rez::testing::write_file(repo / "README.md", "# r\n");
  auto on = razud::engine_status(repo.path(), std::nullopt);
  EXPECT_EQ(member(on, "engine"), "\"razud\"");
  EXPECT_EQ(member(on, "reason"), "\"ok\"");
  // README.md is present but not counted: only files with a recognised language are.
  EXPECT_EQ(member(on, "files"), "1");
  EXPECT_EQ(member(on, "wiringFresh"), "false");  // no wiring file yet
  // The content is irrelevant to the fake; the file has to exist so that its mtime can be read and
  // the check is started.
  rez::testing::write_file(razud::wiring_path(repo.path()), "{}");
  EXPECT_EQ(member(razud::engine_status(repo.path(), 7), "wiringFresh"), "true");
  // The given count is reported as it stands, although a walk of this repository would find one
  // code file.
  EXPECT_EQ(member(razud::engine_status(repo.path(), 7), "files"), "7");
  const std::string log = rez::testing::read_file(f.dir / "razud.log");
  EXPECT_NE(log.find("argv: check --json\n"), std::string::npos) << log;
  EXPECT_NE(log.find("env: DO_NOT_TRACK=1"), std::string::npos);
}

// Installs twice: first with an npm that succeeds without effect, then with one that really
// provides the version. The tokens are set beforehand so that the logged environments can show
// whether they reached a child.
TEST(RazudInstall, PinnedPackageNoTokenAndTheVersionAskedAgain) {
  Fakes_razud f;
  rez::env::set_process("REZ_API_TOKEN", "terminal-secret");
  rez::env::set_process("MACHINE_TOKEN", "machine-secret");
  auto nothing = razud::install_razud();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message,
            "npm reported @nanonets/razud@0.16.0 installed, but `razud --version` still does not answer \u2014 check "
            "that npm's global bin directory is on PATH");
  // From now on the fake npm copies this file to razud.version. The second install succeeds only
  // if the earlier "no version" answer was forgotten after npm ran.
  rez::testing::write_file(f.dir / "razud.after", "0.16.0\n");
  auto got = razud::install_razud();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "0.16.0");
  const std::string npm = rez::testing::read_file(f.dir / "npm.log");
  EXPECT_NE(npm.find("argv: i -g @nanonets/razud@0.16.0\n"), std::string::npos) << npm;
  EXPECT_NE(npm.find("env: CI=1"), std::string::npos);
  // Both logs are searched, so the token check covers npm as well as the version and telemetry
  // calls to razud.
  const std::string all = npm + rez::testing::read_file(f.dir / "razud.log");
  EXPECT_EQ(all.find("terminal-secret"), std::string::npos);
  EXPECT_EQ(all.find("machine-secret"), std::string::npos);
  EXPECT_NE(all.find("argv: telemetry disable"), std::string::npos);
  rez::env::unset_process("REZ_API_TOKEN");
  rez::env::unset_process("MACHINE_TOKEN");
}

// Each refusal is compared word for word, since the sentence is what the caller gets to see. The
// first case also shows that the accepted path comes back trimmed.
TEST(RazudPaths, CallerPathsAndSubcommands) {
  struct Case {
    const char* in;
    const char* out;  // the path, or the refusal
    bool ok;
  } cases[] = {{" src/a.rs ", "src/a.rs", true},
               {"   ", "that value is empty", false},
               {"-x", "'-x' looks like a flag, not a value \u2014 refused", false},
               {"../etc", "'../etc' is not a path inside the repository", false},
               {"/etc/passwd", "'/etc/passwd' is not a path inside the repository", false},
               {"C:\\x", "'C:\\x' is not a path inside the repository", false}};
  for (const auto& c : cases) {
    auto r = razud::check_repo_path(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(r ? *r : r.error().message, c.out) << c.in;
  }
  // Both calls are refused before a child is started, so neither the folder nor the limit plays a
  // part.
  EXPECT_EQ(razud::run_json("/tmp", {}, std::chrono::seconds(1)).error().message, "razud::json needs at least a subcommand");
  EXPECT_EQ(razud::run_json("/tmp", {"viz"}, std::chrono::seconds(1)).error().message,
            "razud::json refuses `viz` \u2014 only ask|callers|skeleton|map|blast|check run in JSON mode");
  EXPECT_TRUE(razud::is_pinned_version(" 0.16.0\n"));
  // A longer version that merely begins with the pin must not pass.
  EXPECT_FALSE(razud::is_pinned_version("0.16.01"));
}

// Each JSON-mode answer of a stand-in razud: the arguments it was given, a
// null document, and the sentences of a failure, a time-out and output that
// is not JSON.
TEST(RazudJson, TheArgumentsAndEachWayItFails) {
  rez::testing::TempDir d;
  const fs::path bin = d / "razud";
  // The second argument picks the behaviour. For a plain "check" that argument is "--json", which
  // falls to the default branch and prints an object.
  rez::testing::write_file(bin, "#!/bin/sh\necho \"$*\" >> '" + (d / "argv.log").string() +
                                    "'\ncase \"$2\" in\n  null) echo null;;\n  bad) echo '{nope';;\n"
                                    "  empty) ;;\n  fails) echo 'line one' >&2; echo 'it broke' >&2; exit 2;;\n"
                                    "  slow) sleep 30;;\n  *) echo '{\"n\":1}';;\nesac\n");
  ::chmod(bin.c_str(), 0755);
  // Points program() straight at the script, so this test does not need to change PATH.
  rez::testing::ScopedEnv program("REZ_RAZUD_BIN", bin.string());
  EXPECT_EQ(json::write(*razud::run_json(d.path(), {"map", "ok"}, std::chrono::seconds(10))), R"({"n":1})");
  EXPECT_TRUE(razud::run_json(d.path(), {"check"}, std::chrono::seconds(10)));
  // check alone goes without --no-refresh; the log also proves that the caller's arguments come
  // before the added flags.
  EXPECT_EQ(rez::testing::read_file(d / "argv.log"), "map ok --json --no-refresh\ncheck --json\n");
  // A JSON null is a successful answer holding a null value, not an error.
  EXPECT_TRUE(razud::run_json(d.path(), {"ask", "null"}, std::chrono::seconds(10))->is_null());
  EXPECT_TRUE(razud::run_json(d.path(), {"ask", "bad"}, std::chrono::seconds(10))
                  .error()
                  .message.starts_with("razud ask bad produced unparseable JSON: "));
  // No output at all with exit 0 is treated as unparseable JSON, not as an empty answer.
  EXPECT_TRUE(razud::run_json(d.path(), {"ask", "empty"}, std::chrono::seconds(10))
                  .error()
                  .message.starts_with("razud ask empty produced unparseable JSON: "));
  // Both stderr lines appear and the final newline is gone, so a short error output is reported
  // whole.
  EXPECT_EQ(razud::run_json(d.path(), {"blast", "fails"}, std::chrono::seconds(10)).error().message,
            "razud blast fails failed: line one\nit broke");
  // The script would sleep for 30 s, so only the 1 s limit can end it.
  EXPECT_EQ(razud::run_json(d.path(), {"ask", "slow"}, std::chrono::seconds(1)).error().message,
            "razud ask slow timed out after 1s");
  EXPECT_EQ(razud::duration_text(std::chrono::seconds(30)), "30s");
  EXPECT_EQ(razud::duration_text(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(razud::duration_text(std::chrono::milliseconds(500)), "500ms");
}

// A razud that prints far more than a run keeps: its answer is kept from
// the start and its standard error to the end, each within the run's bound,
// and the child is never held up by a full pipe.
TEST(Razud, ACapturedRunOfAChattyChildKeepsTheHeadOfItsAnswerAndTheTailOfItsErrors) {
  rez::testing::TempDir d;
  const fs::path chatty = d / "chatty";
  // Writes 40,000,000 zero bytes to each stream between a start and an end marker, so the
  // surviving marker shows which end was kept. Stdout is written in full before stderr starts, so
  // a reader that stopped at its bound would block the child.
  rez::testing::write_file(chatty,
                           "#!/bin/sh\nprintf START\nhead -c 40000000 /dev/zero\nprintf END\n"
                           "printf START >&2\nhead -c 40000000 /dev/zero >&2\nprintf 'failed at the end' >&2\nexit 1\n");
  ::chmod(chatty.c_str(), 0755);
  auto r = razud::run_captured(launch::Command(chatty.string()), std::chrono::seconds(60));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->code, 1);
  // run_captured leaves max_output at its default, so a default RunLimits gives the bound that
  // applied.
  const std::size_t bound = launch::RunLimits{}.max_output;
  // An exact match shows that the stream was filled up to the bound and cut there, not merely
  // shortened.
  EXPECT_EQ(r->out.size(), bound);
  EXPECT_TRUE(r->out.starts_with("START"));
  EXPECT_EQ(r->err.size(), bound);
  EXPECT_TRUE(r->err.ends_with("failed at the end"));
}

// A child's run ends with the child: what it left in its group is ended
// with it and does not hold the answer back; only a process that left the
// group keeps a pipe, for the 5 s drain, and the answer says the rest is not
// shown. A time-out ends the whole group.
TEST(Razud, CapturedRunEndsWithTheChildAndItsGroup) {
  rez::testing::TempDir d;
  const fs::path f = d.path();
  auto script = [&](const char* name, const std::string& body) { return razud_testing::sh_script(f, name, body); };
  auto alive = [](const fs::path& pid_file) { return razud_testing::still_alive(pid_file); };
  using clock = std::chrono::steady_clock;
  // The background sleep inherits stdout and stderr. If it were left running, the pipes would stay
  // open long after the script itself had ended.
  const std::string left = script("leaves-child", "sleep 30 & echo $! > '" + (f / "left.pid").string() + "'\necho out\n");
  auto t0 = clock::now();
  auto r = razud::run_captured(launch::Command(left), std::chrono::seconds(30));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LT(clock::now() - t0, std::chrono::seconds(15));  // far short of the 30 s the child would take
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(r->out, "out\n");
  // An empty stderr also proves that the still-open note was not added.
  EXPECT_EQ(r->err, "");
  EXPECT_FALSE(alive(f / "left.pid"));

  // setsid puts the inner shell in a session of its own, outside the group that gets ended. exec
  // keeps the recorded pid valid for the sleep. The script waits for the pid file before it exits,
  // so the child has certainly left the group by then.
  const std::string escapes =
      script("escapes", "P='" + (f / "esc.pid").string() +
                            "'\nsetsid sh -c 'echo $$ > \"$0\"; exec sleep 30' \"$P\" &\n"
                            "while [ ! -s \"$P\" ]; do sleep 0.05; done\nexit 3\n");
  t0 = clock::now();
  r = razud::run_captured(launch::Command(escapes), std::chrono::seconds(30));
  ASSERT_TRUE(r) << r.error().message;
  const auto took = clock::now() - t0;
  // The lower bound sits a little under the 5 s drain to allow for timing slack; an earlier return
  // would mean the open pipe was not waited for.
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(20));  // the wait for the escaped pipe, not the 30 s limit
  EXPECT_FALSE(r->success);
  // The script's own exit code survives even though a pipe was still open after it ended.
  EXPECT_EQ(r->code, 3);
  EXPECT_TRUE(r->err.ends_with(razud::kStillOpenNote)) << r->err;
  ::kill(static_cast<pid_t>(std::stol(rez::testing::read_file(f / "esc.pid"))), SIGKILL);

  // Here both the script and its background child sleep, so the 300 ms limit has to end two
  // processes, not one.
  const std::string hangs = script("hangs", "sleep 30 & echo $! > '" + (f / "hang.pid").string() + "'\nsleep 30\n");
  t0 = clock::now();
  r = razud::run_captured(launch::Command(hangs), std::chrono::milliseconds(300));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LT(clock::now() - t0, std::chrono::seconds(15));  // far short of the 30 s the child would take
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success);
  // The run was ended from outside, so there is no exit code to report.
  EXPECT_EQ(r->code, std::nullopt);
  EXPECT_FALSE(alive(f / "hang.pid"));

  // A program that cannot be found is an error of the call itself, not a run with success set to
  // false.
  auto missing = razud::run_captured(launch::Command("no-such-razud-program"), std::chrono::seconds(1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "`no-such-razud-program` is not on PATH");
}

}  // namespace
