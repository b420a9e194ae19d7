// The one git runner and the readers and actions on it, over real
// repositories in temporary folders; a logging git in front of the real one
// where a check counts runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"
#include "repo/git/ops.hpp"
#include "repo/git/run.hpp"
#include "repo/git/runner.hpp"
#include "repo/git/status.hpp"

namespace rez::git {
namespace {

namespace fs = std::filesystem;

// Runs git for the set-up steps and returns its trimmed output. The identity is passed with -c, so
// commits work without any user configuration and nothing is written to the repository's own. A
// failure is recorded as a test failure but does not stop the test, so steps that are meant to
// fail must call output_with directly.
std::string git_in(const fs::path& repo, std::vector<std::string> args) {
  std::vector<std::string> all{"-c", "user.name=Ann", "-c", "user.email=ann@x"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = output_with(repo, all, kActionLimit);
  EXPECT_TRUE(r && r->ok) << (r ? r->text : r.error().message);
  return r ? std::string(text::trim(r->text)) : std::string();
}

// Splits at newlines. A final newline adds no empty line, while empty lines in the middle are
// kept.
std::vector<std::string> lines_of(const std::string& t) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < t.size()) {
    auto nl = t.find('\n', at);
    if (nl == std::string::npos) nl = t.size();
    out.push_back(t.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Writes a shell script and makes it executable, which it must be to be found and started as "git"
// through PATH.
void make_exec(const fs::path& p, const std::string& body) {
  testing::write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// A git first on PATH that writes each argv (one line, \x1f between) and
// its GIT_TERMINAL_PROMPT to a log, then runs the real one.
struct LoggingGit {
  // Has to stay the first member: log and path are built from it, and members are set up in order
  // of declaration and destroyed in reverse.
  testing::TempDir dir;
  fs::path log = dir / "log";
  testing::ScopedEnv path;
  // "extra" is shell text that runs before the logging. PATH already names the bin folder here,
  // and the body then creates it.
  explicit LoggingGit(const std::string& extra = "")
      : path("PATH", (dir / "bin").string() + ":" + std::string(std::getenv("PATH"))) {
    fs::create_directories(dir / "bin");
    // Octal 037 is the byte 0x1F, written after each argument, the last one included, so the
    // separators on a line equal the arguments. The real git is started by its full path; a plain
    // "git" would find this script again.
    make_exec(dir / "bin/git", extra + "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf ' prompt=%s\\n' \"$GIT_TERMINAL_PROMPT\"; } >> '" +
                                   log.string() + "'\nexec /usr/bin/git \"$@\"\n");
  }
  // No log file means that git has not been run yet, which gives an empty list and no error.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    if (!fs::exists(log)) return out;
    out = lines_of(testing::read_file(log));
    return out;
  }
};

// prepare only computes arguments and environment, so the table is checked without starting git.
// Every case gets the protocol setting. The commands that read also get core.fsmonitor=false, and
// those that print diffs or blame get the switches against outside diff and text conversion
// programs, placed straight after the subcommand.
TEST(GitEngine, WhatEveryCallGets) {
  // The "commit -m log" case makes sure that a word in a later argument is not taken for the
  // subcommand. With "stash show" the switches go after the second word.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;  // the whole argument list after -C
    // False for the status case, which brings --no-optional-locks itself, and for the commands
    // that write.
    bool optional_locks_off;
    bool remote;
  } cases[] = {
      {{"--no-optional-locks", "status", "-z"},
       {"-c", "protocol.ext.allow=never", "-c", "core.fsmonitor=false", "--no-optional-locks", "status", "-z"}, false, false},
      {{"diff", "--cached"},
       {"-c", "protocol.ext.allow=never", "-c", "core.fsmonitor=false", "diff", "--no-ext-diff", "--no-textconv", "--cached"}, true, false},
      {{"-c", "color.ui=never", "log", "-1"},
       {"-c", "protocol.ext.allow=never", "-c", "core.fsmonitor=false", "-c", "color.ui=never", "log", "--no-ext-diff", "--no-textconv", "-1"}, true, false},
      {{"blame", "--porcelain", "--", "a"},
       {"-c", "protocol.ext.allow=never", "-c", "core.fsmonitor=false", "blame", "--no-textconv", "--porcelain", "--", "a"}, true, false},
      {{"stash", "show", "-p"},
       {"-c", "protocol.ext.allow=never", "-c", "core.fsmonitor=false", "stash", "show", "--no-ext-diff", "--no-textconv", "-p"}, true, false},
      {{"add", "--", "a"}, {"-c", "protocol.ext.allow=never", "add", "--", "a"}, false, false},
      {{"commit", "-m", "log"}, {"-c", "protocol.ext.allow=never", "commit", "-m", "log"}, false, false},
      {{"push", "origin"}, {"-c", "protocol.ext.allow=never", "push", "origin"}, false, true},
  };
  for (const auto& c : cases) {
    auto p = prepare(c.args, {{"GIT_EDITOR", "vi"}});
    EXPECT_EQ(p.args, c.want) << c.args[0];
    // Compares name and value together. A pair with std::nullopt is a variable to be removed,
    // which differs from one set to an empty string, as GIT_ASKPASS is.
    auto has = [&](const char* k, std::optional<std::string> v) {
      return std::find(p.env.begin(), p.env.end(), std::make_pair(std::string(k), v)) != p.env.end();
    };
    EXPECT_EQ(has("GIT_OPTIONAL_LOCKS", "0"), c.optional_locks_off) << c.args[0];
    EXPECT_EQ(has("GIT_SSH_COMMAND", "ssh -oBatchMode=yes"), c.remote) << c.args[0];
    EXPECT_TRUE(has("LC_ALL", "C") && has("LANGUAGE", "") && has("GIT_TERMINAL_PROMPT", "0") && has("GIT_ASKPASS", ""));
    EXPECT_TRUE(has("GIT_DIR", std::nullopt) && has("GIT_INDEX_FILE", std::nullopt));
    // The caller's editor is set after the runner's.
    EXPECT_EQ(p.env.back(), std::make_pair(std::string("GIT_EDITOR"), std::optional<std::string>("vi")));
  }
  // The values after -c and -C must be skipped along with the options, or "a=b" or "x" would be
  // returned in place of "fetch".
  EXPECT_EQ(subcommand({"-c", "a=b", "-C", "x", "--no-pager", "fetch", "origin"}), "fetch");
  EXPECT_EQ(subcommand({}), "");
}

// The service's own GIT_DIR, GIT_INDEX_FILE and GIT_CONFIG_* do not reach
// git; a caller's pairs do.
TEST(GitEngine, InheritedRedirectsAreDropped) {
  testing::TempDir dir;
  const fs::path repo = dir / "r";
  fs::create_directories(repo);
  // The repository is created before the variables are set, so that its set-up does not depend on
  // what is being tested.
  git_in(repo, {"init", "-q", "-b", "main"});
  testing::ScopedEnv gd("GIT_DIR", (dir / "elsewhere").string());
  testing::ScopedEnv gi("GIT_INDEX_FILE", (dir / "idx").string());
  testing::ScopedEnv gc("GIT_CONFIG_COUNT", "1");
  // These settings would declare the repository bare, and "rev-parse --show-toplevel" fails in a
  // bare one. Its success below thus shows that they were dropped, as does the right folder for
  // GIT_DIR.
  testing::ScopedEnv gk("GIT_CONFIG_KEY_0", "core.bare");
  testing::ScopedEnv gv("GIT_CONFIG_VALUE_0", "true");
  auto top = output(repo, {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(top) << top.error().message;
  ASSERT_TRUE(top->ok) << top->text;
  // Git prints the resolved path, so the expected one is resolved too, in case the temporary
  // folder is reached through a link.
  EXPECT_EQ(fs::path(std::string(text::trim(top->text))), fs::canonical(repo));
  auto editor = output_with(repo, {"var", "GIT_EDITOR"}, kQueryLimit, {{"GIT_EDITOR", "my-editor"}});
  ASSERT_TRUE(editor && editor->ok);
  EXPECT_EQ(text::trim(editor->text), "my-editor");
  // An unknown command still gives a result, with ok false: git ran and complained. An error is
  // kept for a git that could not run or took too long. The English sentence depends on LC_ALL=C.
  auto lang = output(repo, {"nope-command"});
  ASSERT_TRUE(lang);
  EXPECT_FALSE(lang->ok);
  EXPECT_NE(lang->text.find("is not a git command"), std::string::npos) << lang->text;
}

// A script stands in for git and chooses its behaviour by a word in the arguments, so each limit
// and failure can be produced exactly.
TEST(GitEngine, TimeOutsMissingGitCapsAndFailures) {
  testing::TempDir dir;
  fs::create_directories(dir / "bin");
  // "hang" writes down the shell's process number and that of a sleeping child. "big" prints
  // 399998 letters and one character of three bytes, 400001 bytes in all. "exact" prints 400000,
  // "blank" fails with only white space on the error stream, and "bad" prints a byte that is not
  // valid UTF-8.
  make_exec(dir / "bin/git",
            "case \"$*\" in\n"
            "  *hang*) echo $$ > '" + (dir / "pid").string() + "'; sleep 30 & echo $! >> '" + (dir / "pid").string() + "'; wait;;\n"
            "  *big*) head -c 399998 /dev/zero | tr '\\0' a; printf '\\342\\202\\254';;\n"
            "  *exact*) head -c 400000 /dev/zero | tr '\\0' a;;\n"
            "  *blank*) echo out-text; printf '\\n  \\n' >&2; exit 3;;\n"
            "  *bad*) printf 'ok\\377ok';;\n"
            "esac\n");
  // The system folders stay on PATH because the script itself needs head, tr and sleep.
  testing::ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  const auto t0 = std::chrono::steady_clock::now();
  // The message names the first argument, even when it is an option, and gives whole seconds: 1500
  // ms is reported as "1s".
  auto hung = run(dir.path(), {"--no-optional-locks", "status", "hang"}, std::chrono::milliseconds(1500));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message, "git --no-optional-locks gave up after 1s");
  // Far below the child's 30 seconds, so waiting for the child to finish would be noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // Both process numbers are checked: stopping only the shell would leave its sleeping child
  // behind.
  for (auto& pid : lines_of(testing::read_file(dir / "pid"))) {
    // Killed processes may stay zombies for a moment before they are reaped.
    bool gone = false;
    // Looks up to 300 times with 10 ms between, about 3 seconds for each process.
    for (int i = 0; i < 300 && !gone; ++i) {
      // Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists
      // for kill, so its state letter in /proc is read as well.
      gone = ::kill(std::stoi(pid), 0) != 0 || (fs::exists("/proc/" + pid + "/stat") &&
                                                 testing::read_file("/proc/" + pid + "/stat").find(") Z") != std::string::npos);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "process " << pid << " outlived its time-out";
  }
  // Without arguments the script ends at once, so the call may beat its 10 ms limit; only a
  // time-out is checked. The message then has two blanks, as there is no first argument to name.
  auto empty = run(dir.path(), {}, std::chrono::milliseconds(10));
  if (!empty) EXPECT_EQ(empty.error().message.rfind("git  gave up", 0), 0u);

  // A cut at 400000 bytes would fall inside the last character, two of whose three bytes would
  // fit. The partial character is dropped as a whole, which leaves 399998 bytes of valid text.
  auto big = output(dir.path(), {"big"});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->text.size(), 399998u);
  EXPECT_TRUE(big->truncated);
  // Output exactly as long as the cap is complete and must not be marked as cut.
  auto exact = output(dir.path(), {"exact"});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->text.size(), 400000u);
  EXPECT_FALSE(exact->truncated);
  // The same output through output_with is not reported as cut, so the cap is tied to output and
  // not to the script.
  EXPECT_FALSE(output_with(dir.path(), {"big"}, kQueryLimit)->truncated);
  auto blank = output(dir.path(), {"blank"});
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->ok);
  // The blank error stream adds nothing, and the failure text is the standard output unchanged.
  EXPECT_EQ(blank->text, "out-text\n");
  // The byte 0xFF comes back as U+FFFD, the three bytes EF BF BD, and the text around it is kept.
  EXPECT_EQ(output(dir.path(), {"bad"})->text, "ok\xEF\xBF\xBDok");

  // With a PATH that leads to a folder that does not exist, git cannot be started. That is an
  // error, not a result with ok false.
  testing::ScopedEnv none("PATH", (dir / "nothing").string());
  auto missing = output(dir.path(), {"status"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("could not run git: ")) << missing.error().message;
  EXPECT_TRUE(missing.error().message.ends_with(". Is it installed?")) << missing.error().message;
}

// A conflicted merge, a file staged then edited, an untracked one, a
// rename: the four lists, the branch and the state.
TEST(GitEngine, StatusOfARealRepository) {
  testing::TempDir dir;
  const fs::path repo = dir / "r";
  fs::create_directories(repo);
  git_in(repo, {"init", "-q", "-b", "main"});
  // A folder that does not exist counts as "clean" here, whereas status on it fails at the end of
  // this test.
  EXPECT_EQ(operation_in_progress(dir / "none"), "clean");
  // Even before the first commit the branch has its name.
  auto fresh = git::status(repo);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fresh->branch, "main");
  EXPECT_EQ(fresh->state, "clean");
  // Each file has one part to play: c.txt is changed on both branches and conflicts, e.txt is
  // staged and then edited again, and the third is renamed. Its longer text lets git recognize the
  // renamed file by its content.
  testing::write_file(repo / "c.txt", "base\n");
  testing::write_file(repo / "e.txt", "one\n");
  testing::write_file(repo / "old name.md", "a text long enough to be seen as the same file\nline\nline\n");
  git_in(repo, {"add", "."});
  git_in(repo, {"commit", "-qm", "base"});
  git_in(repo, {"checkout", "-q", "-b", "side"});
  testing::write_file(repo / "c.txt", "side\n");
  git_in(repo, {"commit", "-qam", "side"});
  git_in(repo, {"checkout", "-q", "main"});
  testing::write_file(repo / "c.txt", "main\n");
  git_in(repo, {"commit", "-qam", "main"});
  // Run without git_in because the merge is meant to fail, and git_in would record that as a test
  // failure.
  auto merge = output_with(repo, {"-c", "user.name=Ann", "-c", "user.email=ann@x", "merge", "side"}, kActionLimit);
  ASSERT_TRUE(merge);
  EXPECT_FALSE(merge->ok);
  // Staging "two" and then writing "three" makes the index differ from both HEAD and the disk, so
  // e.txt must appear among the staged and the unstaged files.
  testing::write_file(repo / "e.txt", "two\n");
  git_in(repo, {"add", "e.txt"});
  testing::write_file(repo / "e.txt", "three\n");
  git_in(repo, {"mv", "old name.md", "new name.md"});
  testing::write_file(repo / "u v.txt", "new\n");

  auto st = git::status(repo);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->state, "merging");
  ASSERT_EQ(st->conflicted.size(), 1u);
  EXPECT_EQ(st->conflicted[0].code, "UU");
  EXPECT_EQ(st->conflicted[0].path, "c.txt");
  // Only e.txt and the rename count as staged; the conflicted c.txt is listed in its own group
  // alone. The size is asserted first because the next lines index the list.
  ASSERT_EQ(st->staged.size(), 2u);
  EXPECT_EQ(st->staged[0].path, "e.txt");
  EXPECT_EQ(st->staged[1].code, "R");
  EXPECT_EQ(st->staged[1].path, "new name.md");
  EXPECT_EQ(st->staged[1].orig_path, "old name.md");
  ASSERT_EQ(st->unstaged.size(), 1u);
  EXPECT_EQ(st->unstaged[0].path, "e.txt");
  ASSERT_EQ(st->untracked.size(), 1u);
  EXPECT_EQ(st->untracked[0].path, "u v.txt");
  // Checks the written text, so the order of the keys counts, and a branch without an upstream
  // must give null and not an empty string.
  const std::string j = json::write(json::to_value(*st));
  EXPECT_TRUE(j.starts_with(R"({"branch":"main","upstream":null,"ahead":0,"behind":0,"state":"merging","staged":[)")) << j;

  // Records cut at the caps.
  std::string many;
  // Each record is "? ", a path and a NUL. The list has to stop at kStatusListCap and set
  // "truncated", not fail.
  for (int i = 0; i < 6000; ++i) many += "? f" + std::to_string(i) + std::string(1, '\0');
  auto capped = parse_status(many, false);
  EXPECT_EQ(capped.untracked.size(), kStatusListCap);
  EXPECT_TRUE(capped.truncated);
  // The length is given because a plain C string would end at the first NUL. The three records
  // take 25, 27 and 18 bytes, and the literal's own final NUL makes 71. In "+2 -x" the second
  // count is no number, so "behind" stays 0.
  auto ab = parse_status(std::string("# branch.head (detached)\0# branch.upstream origin/x\0# branch.ab +2 -x\0", 71), false);
  EXPECT_EQ(ab.branch, "(detached)");
  EXPECT_EQ(ab.upstream, "origin/x");
  EXPECT_EQ(ab.ahead, 2u);
  EXPECT_EQ(ab.behind, 0u);

  auto not_repo = git::status(dir / "none");
  EXPECT_FALSE(not_repo);
}

TEST(GitEngine, StagingInRunsOf200AndCommits) {
  testing::TempDir home;
  // HOME and XDG_CONFIG_HOME point to an empty folder, so the identity of whoever runs the tests
  // does not decide the commit checks below.
  testing::ScopedEnv h("HOME", home.path().string());
  testing::ScopedEnv x("XDG_CONFIG_HOME", (home / "xdg").string());
  testing::TempDir dir;
  const fs::path repo = dir / "r";
  fs::create_directories(repo);
  ASSERT_TRUE(output(repo, {"init", "-q", "-b", "main"}));
  std::vector<std::string> paths;
  // 450 paths need three calls, 200, 200 and 50, which covers full runs and a shorter last one.
  for (int i = 0; i < 450; ++i) {
    paths.push_back("f" + std::to_string(i) + ".txt");
    testing::write_file(repo / paths.back(), "x\n");
  }
  {
    LoggingGit git;
    ASSERT_TRUE(stage(repo, paths));
    std::vector<std::size_t> counts;
    for (const auto& l : git.lines()) {
      // The log holds every git call, so lines without an "add" argument are left out of the
      // count.
      if (l.find("\x1f" "add\x1f") == std::string::npos) continue;
      const auto dash = l.find("\x1f--\x1f");
      // Skips the four bytes of the "--" marker and its separators, then counts separators. Each
      // path is followed by one and the prompt text at the end has none, so the count is the
      // number of paths.
      counts.push_back(static_cast<std::size_t>(std::count(l.begin() + static_cast<std::ptrdiff_t>(dash) + 4, l.end(), '\x1f')));
      EXPECT_NE(l.find("prompt=0"), std::string::npos);
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{200, 200, 50}));
    // Unstaging without a commit takes the files out of the index only.
    ASSERT_TRUE(unstage(repo, {"f1.txt"}));
    EXPECT_NE(git.lines().back().find("rm\x1f--cached\x1f--quiet\x1f--\x1f" "f1.txt"), std::string::npos);
    EXPECT_TRUE(fs::exists(repo / "f1.txt"));
  }
  // One bad path refuses the whole request: "a" alone would be acceptable, but "-rf" beside it is
  // not. A ".." is refused even inside a file name, as in "a..b.txt".
  struct Refusal {
    std::vector<std::string> paths;
    const char* error;
  } refusals[] = {
      {{}, "no paths given"},
      {{"a", "-rf"}, "'-rf' looks like a flag, not a value \u2014 refused"},
      {{"a..b.txt"}, "that path is not inside the repository"},
      {{"/etc/passwd"}, "that path is not inside the repository"},
      {{"  "}, "that value is empty"},
  };
  for (const auto& r : refusals) {
    auto s = stage(repo, r.paths);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, r.error);
  }
  // The message is trimmed before the test for emptiness, so white space alone counts as no
  // message.
  EXPECT_EQ(git::commit(repo, " \n ").error().message, "the commit message is empty");
  // No identity anywhere: the fallback one, for that commit only.
  auto first = git::commit(repo, "  first\n");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->author, "Rez Zevireru");
  EXPECT_EQ(first->email, "rez-zevireru@localhost");
  EXPECT_TRUE(first->parents.empty());
  EXPECT_EQ(first->subject, "first");
  // "git config --get" fails when the key is not set, which shows that the fallback identity was
  // used without being written to the configuration.
  auto name = output(repo, {"config", "--get", "user.name"});
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->ok);
  // Nothing has been staged since the first commit, so git refuses and its own words reach the
  // caller.
  auto nothing = git::commit(repo, "again");
  ASSERT_FALSE(nothing);
  EXPECT_NE(nothing.error().message.find("nothing"), std::string::npos) << nothing.error().message;
  testing::write_file(repo / "f2.txt", "changed\n");
  // Discarding brings a tracked file back to its recorded content. An untracked file has none to
  // return to, so the request below fails and leaves the file in place.
  ASSERT_TRUE(discard(repo, {"f2.txt"}));
  EXPECT_EQ(testing::read_file(repo / "f2.txt"), "x\n");
  testing::write_file(repo / "new.txt", "n\n");
  EXPECT_FALSE(discard(repo, {"new.txt"}));
  EXPECT_TRUE(fs::exists(repo / "new.txt"));

  auto page = log(repo, 0, 0, std::nullopt, false);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().refs, (std::vector<std::string>{"HEAD -> main"}));
  testing::TempDir empty;
  ASSERT_TRUE(output(empty.path(), {"init", "-q"}));
  // A repository without commits gives an empty list and no error, while head_entry, which has to
  // return one commit, reports an error.
  auto none = log(empty.path(), 50, 0, std::nullopt, false);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(head_entry(empty.path()).error().message, "no HEAD commit");
}

// Credentials reach git through its environment, never its arguments, and
// no sentence shows them.
TEST(GitEngine, CredentialsTravelInTheEnvironment) {
  // The hook supplies "name=value" settings, here with a token whose way into the command is
  // followed below.
  set_credential_config([](std::string_view, std::string_view) {
    return std::vector<std::string>{"http.extraHeader=Authorization: Bearer s3cr3t-token"};
  });
  // Only the command is built; it is not run, so the address is not contacted.
  auto cmd = prepare_noninteractive(launch::Command("git", {"ls-remote", "https://example.invalid/r"}),
                                    "https://example.invalid/r");
  // Removed before the assertion, which can leave the test early and would otherwise keep the hook
  // set for later tests.
  set_credential_config(nullptr);
  ASSERT_TRUE(cmd) << cmd.error();
  for (const auto& a : cmd->args) EXPECT_EQ(a.find("s3cr3t"), std::string::npos) << a;
  auto has = [&](const char* k, const char* v) {
    return std::find(cmd->env.begin(), cmd->env.end(), std::make_pair(std::string(k), std::optional<std::string>(v))) !=
           cmd->env.end();
  };
  // The setting is split at its first '=' into a numbered key and value, and the count tells git
  // how many such pairs to read.
  EXPECT_TRUE(has("GIT_CONFIG_COUNT", "1"));
  EXPECT_TRUE(has("GIT_CONFIG_KEY_0", "http.extraHeader"));
  EXPECT_TRUE(has("GIT_CONFIG_VALUE_0", "Authorization: Bearer s3cr3t-token"));
  // The header is hidden from its name to the end of the token, and in the address the user and
  // password go while the host stays readable.
  EXPECT_EQ(masked("fatal: header Authorization: Bearer s3cr3t-token refused for https://me:pw@host/r"),
            "fatal: header *** refused for https://***@host/r");
}

}  // namespace
// The fallback author comes exactly when the repository's configuration
// lacks a usable name or address; the value git uses (the last) decides.
TEST(GitEngine, TheFallbackIdentityOnlyWhenANameOrAnAddressIsMissing) {
  // Each text is added to the configuration of a new repository. The value git reads last decides:
  // "Ann" followed by a blank name counts as no name. Section and key names match in any letter
  // case, and a name that contains a newline still counts as set.
  struct Case {
    const char* what;
    const char* config;  // appended to .git/config
    bool fallback;
  } cases[] = {
      {"nothing set", "", true},
      {"a name only", "[user]\n\tname = Ann\n", true},
      {"an address only", "[user]\n\temail = ann@example.com\n", true},
      {"both", "[user]\n\tname = Ann\n\temail = ann@example.com\n", false},
      {"both, in other letter cases", "[User]\n\tName = Ann\n\tEMAIL = ann@example.com\n", false},
      {"a name whose last value is blank", "[user]\n\tname = Ann\n\tname = \"  \"\n\temail = a@b\n", true},
      {"a name given as a bare key", "[user]\n\tname\n\temail = a@b\n", true},
      {"a multi-line name", "[user]\n\tname = \"Ann\\nB\"\n\temail = a@b\n", false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path repo = dir / "r";
    ASSERT_TRUE(output(dir.path(), {"init", "-q", repo.string()}));
    // Appended, so the settings "git init" wrote stay in the file.
    std::ofstream(repo / ".git/config", std::ios::app) << c.config;
    // The result is either the complete fallback identity or an empty list; a lone name or address
    // from the configuration is not combined with it.
    EXPECT_EQ(fallback_identity(repo), c.fallback ? own_identity() : std::vector<std::string>{}) << c.what;
  }
}

}  // namespace rez::git
