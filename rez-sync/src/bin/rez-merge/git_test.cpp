// The merge driver as git runs it: real repositories in a temporary folder,
// the driver registered in their configuration, `git merge` doing the rest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"

// POSIX leaves the declaration of this variable to the program; run copies the child's environment
// from it.
extern char** environ;

namespace rez {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The status stays -1 when the program could not be started or was ended by a signal, so it cannot
// be mistaken for an exit code.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs a program with its arguments in `dir`, extra environment on top of ours.
Ran run(const fs::path& dir, std::vector<std::string> argv,
        const std::map<std::string, std::string>& env = {}) {
  // The output files live in a folder of their own, so they do not show up in `dir`, where tests
  // count entries and ask git for its status. The folder goes when run returns, so both files are
  // read before that.
  testing::TempDir io;
  const auto out = io / "out", err = io / "err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Files rather than pipes: the child can write any amount without blocking while the parent sits
  // in waitpid.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Changes the directory in the child only, after the two opens, since file actions run in the
  // order they were added. Relative arguments such as "b" are then looked up in `dir`.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Inherited variables that `env` sets anew are left out. Otherwise the name would occur twice,
    // and a lookup could find the old value first.
    if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  // The pointers refer to the strings inside argv and envs, so both vectors must be complete by
  // now: growing one later could move its strings. exec-style arrays end with a null pointer.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = 0;
  Ran r;
  // Finds a bare name such as git through PATH, while the driver comes with its full path. Failure
  // is returned as an error number, and r.status then stays -1.
  if (posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

std::string driver() { return (testing::bin_dir() / "rez-merge").string(); }

class GitRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes git skip the system-wide configuration. The settings written below are local to the
    // repository and so take precedence over a user's own.
    rez::env::set_process("GIT_CONFIG_NOSYSTEM", "1");
    repo_ = dir_ / "repo";
    fs::create_directories(repo_);
    // The branch name is fixed because merge_three checks out main by name, whatever git's default
    // is.
    git({"init", "-q", "-b", "main"});
    // Git refuses to commit without an identity.
    git({"config", "user.name", "Test"});
    git({"config", "user.email", "test@example.invalid"});
    // Git runs this line through a shell, hence the quotes around the path. It fills in %O with
    // the base, %A with ours, %B with theirs and %P with the file's path in the repository, and
    // takes the result from the %A file.
    git({"config", "merge.rez-json.driver",
         "'" + driver() + "' json --device abcd1234 %O %A %B %P"});
    git({"config", "merge.rez-record.driver",
         "'" + driver() + "' record --device abcd1234 %O %A %B %P"});
    // Every .md file goes to the record driver, even one without front matter such as notes.md.
    // merge_three commits this file along with the base.
    write_file(repo_ / ".gitattributes", "*.json merge=rez-json\n*.md merge=rez-record\n");
  }

  Ran git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto r = run(repo_, args);
    // EXPECT records a failure but lets the test go on. Commands whose failure the test wants to
    // judge itself go through run instead.
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  // Commits `base` on main, `theirs` on a branch, `ours` on main, and merges.
  Ran merge_three(const std::string& file, const std::string& base, const std::string& ours,
                  const std::string& theirs) {
    // Both sides must differ from the base. An unchanged side would leave git nothing to commit,
    // and the step would fail; with a commit on each branch the merge cannot be a fast-forward, so
    // the driver has work to do.
    write_file(repo_ / file, base);
    git({"add", "-A"});
    git({"commit", "-q", "-m", "base"});
    git({"checkout", "-q", "-b", "other"});
    write_file(repo_ / file, theirs);
    git({"commit", "-q", "-am", "theirs"});
    git({"checkout", "-q", "main"});
    write_file(repo_ / file, ours);
    git({"commit", "-q", "-am", "ours"});
    // --no-edit keeps git from opening an editor for the merge message. The result is returned
    // unchecked, for the caller to assert on.
    return run(repo_, {"git", "merge", "--no-edit", "other"});
  }

  // Every line of every report file, in file-name order.
  std::vector<std::string> report_lines() {
    std::vector<std::string> lines;
    const auto dir = repo_ / ".git/rez-pending";
    // No folder means that no clash was reported, which the clean merges rely on.
    if (!fs::exists(dir)) return lines;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    // directory_iterator gives no fixed order, so the files are sorted to make the lines
    // comparable.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      const auto text = read_file(f);
      EXPECT_TRUE(text.ends_with("\n"));
      std::size_t start = 0;
      // For "a\nb\n" the line feeds are found at 1 and 3, which gives "a" and "b"; the search from
      // 4 finds none and ends the loop. Text after the last line feed would be dropped, hence the
      // check above.
      for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
      }
    }
    return lines;
  }

  // The repository is a subfolder, so that a test can keep helper files beside it without git
  // seeing them.
  testing::TempDir dir_;
  fs::path repo_;
};

TEST_F(GitRepo, JsonMembersFromBothSides) {
  // Ours changes a from 1 to 5 and theirs changes b from 2 to 7. Each member has one changed side,
  // so both changes are kept and nothing is reported.
  auto r = merge_three("data.json", "{\"a\":1,\"b\":2}\n", "{\"a\":5,\"b\":2}\n", "{\"a\":1,\"b\":7}\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(repo_ / "data.json"), "{\n  \"a\": 5,\n  \"b\": 7\n}\n");
  EXPECT_TRUE(report_lines().empty());
  // An empty status shows that the merge was committed and that the file on disk matches it.
  EXPECT_EQ(run(repo_, {"git", "status", "--porcelain"}).out, "");
  // Nothing of the staging file is left behind.
  for (const auto& e : fs::directory_iterator(repo_))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

TEST_F(GitRepo, StampedJsonLaterStampWinsAndIsReported) {
  auto r = merge_three(
      "state/doc.json",
      "{\"hlc\":\"1700000000000-0000-aaaaaaaa\",\"title\":\"base\",\"n\":1}\n",
      "{\"hlc\":\"1700000005000-0000-aaaaaaaa\",\"title\":\"ours\",\"n\":1}\n",
      "{\"hlc\":\"1700000009000-0000-bbbbbbbb\",\"title\":\"theirs\",\"n\":1}\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Both sides changed the title, and 1700000009000 is later than 1700000005000, so theirs wins.
  // The result equals theirs in full and keeps its stamp and its one-line layout.
  EXPECT_EQ(read_file(repo_ / "state/doc.json"),
            "{\"hlc\":\"1700000009000-0000-bbbbbbbb\",\"title\":\"theirs\",\"n\":1}\n");
  // discarded and live hold the values as JSON text, so a string appears with its own quotes,
  // escaped once more.
  EXPECT_EQ(report_lines(),
            std::vector<std::string>{
                "{\"kind\":\"field\",\"path\":\"state/doc.json\",\"field\":\"title\",\"kept\":\"theirs\","
                "\"ours_hlc\":\"1700000005000-0000-aaaaaaaa\",\"theirs_hlc\":\"1700000009000-0000-bbbbbbbb\","
                "\"discarded\":\"\\\"ours\\\"\",\"live\":\"\\\"theirs\\\"\"}"});
}

TEST_F(GitRepo, JsonListsMergeByOrderRules) {
  // Ours appends z and theirs removes x. Both edits apply, leaving y and z without a clash.
  auto r = merge_three("l.json", "[\"x\",\"y\"]\n", "[\"x\",\"y\",\"z\"]\n", "[\"y\"]\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(repo_ / "l.json"), "[\n  \"y\",\n  \"z\"\n]\n");
  EXPECT_TRUE(report_lines().empty());
}

std::string record(const std::string& title, const std::string& status, const std::string& hlc,
                   const std::string& body) {
  // The keys are already in record order, so a test can also use this function to build the text
  // it expects after a merge.
  return "---\nid: t1\ntitle: " + title + "\nstatus: " + status +
         "\ncreatedAt: 2025-01-01T00:00:00Z\nhlc: " + hlc + "\n---\n" + body;
}

TEST_F(GitRepo, RecordFieldsMergeWithANewStamp) {
  // The record is written with its keys out of the record order; the merge
  // writes them back in it (id, title, then the task keys, then the stamps).
  const std::string base = "---\nstatus: open\ntitle: Old\nid: t1\nhlc: 1700000000000-0000-aaaaaaaa\n---\nBody\n";
  const std::string ours = "---\nstatus: open\ntitle: New\nid: t1\nhlc: 1700000001000-0000-aaaaaaaa\n---\nBody\n";
  const std::string theirs = "---\nstatus: done\ntitle: Old\nid: t1\nhlc: 1700000002000-0007-bbbbbbbb\n---\nBody\n";
  auto r = merge_three("tasks/t1.md", base, ours, theirs);
  ASSERT_EQ(r.status, 0) << r.err;
  // The title comes from ours and the status from theirs, so the record equals neither side and
  // needs a stamp newer than both. That is the later one with its counter raised from 0007 to
  // 0008; the device part stays bbbbbbbb, not the one on the command line.
  EXPECT_EQ(read_file(repo_ / "tasks/t1.md"),
            "---\nid: t1\ntitle: New\nstatus: done\nhlc: 1700000002000-0008-bbbbbbbb\n---\nBody\n");
  EXPECT_TRUE(report_lines().empty());
}

TEST_F(GitRepo, RecordBodyClashKeepsWinnersLine) {
  auto r = merge_three("tasks/t1.md",
                       record("T", "open", "1700000000000-0000-aaaaaaaa", "one\ntwo\nthree\n"),
                       record("T", "open", "1700000009000-0000-aaaaaaaa", "one\nOURS\nthree\n"),
                       record("T", "done", "1700000001000-0000-bbbbbbbb", "one\nTHEIRS\nthree\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  // The two parts are decided apart: the status was changed by theirs alone, while the body line
  // clashes and goes to ours, the later side. The mix gets a new stamp, ours with its counter
  // raised to 0001.
  EXPECT_EQ(read_file(repo_ / "tasks/t1.md"),
            record("T", "done", "1700000009000-0001-aaaaaaaa", "one\nOURS\nthree\n"));
  // The report carries the losing side's whole body, not just the clashing line.
  EXPECT_EQ(report_lines(),
            std::vector<std::string>{
                "{\"kind\":\"body\",\"path\":\"tasks/t1.md\",\"kept\":\"ours\","
                "\"ours_hlc\":\"1700000009000-0000-aaaaaaaa\",\"theirs_hlc\":\"1700000001000-0000-bbbbbbbb\","
                "\"discarded\":\"one\\nTHEIRS\\nthree\\n\"}"});
}

TEST_F(GitRepo, RecordBodyLinePutInBesideAClashIsKeptOnce) {
  // Both sides put X in, ours after B, theirs in place of B: one clash, the
  // later side's lines whole, X once.
  auto r = merge_three("tasks/t1.md",
                       record("T", "open", "1700000000000-0000-aaaaaaaa", "A\nB\nC\n"),
                       record("T", "open", "1700000001000-0000-aaaaaaaa", "A\nB\nX\nC\n"),
                       record("T", "open", "1700000009000-0000-bbbbbbbb", "A\nT\nX\nC\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  // The result is theirs unchanged, so its stamp keeps the counter 0000.
  EXPECT_EQ(read_file(repo_ / "tasks/t1.md"),
            record("T", "open", "1700000009000-0000-bbbbbbbb", "A\nT\nX\nC\n"));
  EXPECT_EQ(report_lines(),
            std::vector<std::string>{
                "{\"kind\":\"body\",\"path\":\"tasks/t1.md\",\"kept\":\"theirs\","
                "\"ours_hlc\":\"1700000001000-0000-aaaaaaaa\",\"theirs_hlc\":\"1700000009000-0000-bbbbbbbb\","
                "\"discarded\":\"A\\nB\\nX\\nC\\n\"}"});
}

TEST_F(GitRepo, TextFileMergesAsGitMergeFileDoes) {
  // Repeated blank lines, and one side without its last line feed: git
  // merges this cleanly, and so does the driver, to the same text.
  const std::string base = "a\nX\n\n\nY\n", ours = "a\nP\nQ\na\n\nY\n", theirs = "a\nP\nQ\na\n\nY";
  write_file(dir_ / "b", base);
  write_file(dir_ / "o", ours);
  write_file(dir_ / "t", theirs);
  // The arguments are ours, base, theirs, and -p prints the result instead of overwriting "o". The
  // exit status is the number of conflicts, so 0 means a clean merge.
  const auto want = run(dir_.path(), {"git", "merge-file", "-p", "o", "b", "t"});
  ASSERT_EQ(want.status, 0) << "git merge-file met a conflict";
  // Pins git's own answer too: both sides agree on the lines, and the missing last line feed is a
  // change made by theirs alone, so it is kept.
  EXPECT_EQ(want.out, "a\nP\nQ\na\n\nY");

  auto r = merge_three("notes.md", base, ours, theirs);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(repo_ / "notes.md"), want.out);
  EXPECT_TRUE(report_lines().empty());
  EXPECT_EQ(run(repo_, {"git", "status", "--porcelain"}).out, "");
}

// --- The driver run directly, as git would start it ----------------------

class Driver : public ::testing::Test {
 protected:
  fs::path put(const std::string& name, const std::string& content) {
    write_file(dir_ / name, content);
    return dir_ / name;
  }
  Ran merge(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    // The program runs inside dir_, so tests can name their files without a path.
    args.insert(args.begin(), driver());
    return run(dir_.path(), args, env);
  }
  testing::TempDir dir_;
};

TEST_F(Driver, CommandLineFailures) {
  put("b", "{}");
  put("o", "{\"a\":1}");
  put("t", "{\"a\":2}");
  const std::string usage =
      "rez-merge: usage: rez-merge <record|json> [--device <id>] <base> <ours> <theirs> <path>\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"json", "a", "b"}, usage},
      {{"json", "b", "o", "t"}, usage},
      {{"json", "b", "o", "t", "--device"}, usage},
      {{"json", "--device", "x", "b", "o", "t"}, usage},
      {{"Record", "b", "o", "t", "p.json"}, "rez-merge: no driver called Record\n"},
      {{"--device", "d1", "bogus", "b", "o", "t", "p.json", "extra"}, "rez-merge: no driver called bogus\n"},
      {{"json", "b", "o", "missing", "p.json"},
       "rez-merge: could not read missing: No such file or directory\n"},
      {{"json", "b", "o", "t", "p\xff.json"}, "rez-merge: internal error\n"},
  };
  for (const auto& c : cases) {
    auto r = merge(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(read_file(dir_ / "o"), "{\"a\":1}");  // no failure wrote anything
  EXPECT_FALSE(fs::exists(dir_ / ".git"));
}

TEST_F(Driver, ReplacesOursWholeAndLeavesAnUnchangedFileAlone) {
  put("b", "{\"a\":1,\"b\":1}");
  const auto ours = put("o", "{\"a\":2,\"b\":1}");
  put("t", "{\"a\":1,\"b\":3}");
  ::chmod(ours.c_str(), 0640);
  struct stat before {};
  ::stat(ours.c_str(), &before);
  // A --device at the very end, without a value, is accepted once the four file arguments are
  // there.
  auto r = merge({"json", "b", "o", "t", "p.json", "--device"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(ours), "{\n  \"a\": 2,\n  \"b\": 3\n}\n");
  struct stat after {};
  ::stat(ours.c_str(), &after);
  // The old file still exists while the new one is written, so the two cannot share an inode
  // number. The mode 0640 must be carried over to the new file.
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed into place
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
  // Just b, o and t: no staging file is left.
  EXPECT_EQ(entries, 3u);

  // Theirs equals the base: ours is the result and its file is not touched.
  const auto old_time = fs::last_write_time(ours) - std::chrono::hours(1);
  // Moved back by an hour, so that any rewrite would show in the time.
  fs::last_write_time(ours, old_time);
  const auto content = read_file(ours);
  put("b2", content);
  r = merge({"json", "b2", "o", "b2", "p.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::last_write_time(ours), old_time);
}

TEST_F(Driver, NonTextSides) {
  const std::string bin_ours = "o\xff\xfe", bin_theirs = "t\x80";
  put("b", "");
  put("o", bin_ours);
  put("t", bin_theirs);
  const auto report = dir_ / "report.jsonl";
  // The later side time wins, whatever the mode (even a misspelled one).
  auto r = merge({"Record", "b", "o", "t", "img.png"},
                 {{"REZ_MERGE_OURS_TIME", " 5 "}, {"REZ_MERGE_THEIRS_TIME", "+7"},
                  {"REZ_MERGE_REPORT", report.string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir_ / "o"), bin_theirs);
  // Each byte that is not valid UTF-8 is replaced by U+FFFD, so that the report stays valid JSON;
  // ours had two.
  EXPECT_EQ(read_file(report),
            "{\"kind\":\"parse\",\"path\":\"img.png\",\"kept\":\"theirs\",\"discarded\":\"o\xEF\xBF\xBD\xEF\xBF\xBD\"}\n");

  // Identical bytes and no times: ours stays untouched, still one entry.
  put("o", bin_theirs);
  const auto old_time = fs::last_write_time(dir_ / "o") - std::chrono::hours(1);
  fs::last_write_time(dir_ / "o", old_time);
  r = merge({"json", "b", "o", "t", "img.png"}, {{"REZ_MERGE_REPORT", report.string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::last_write_time(dir_ / "o"), old_time);
  const auto lines = read_file(report);
  // One line from each run: the report is appended to, not replaced.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
}

TEST_F(Driver, BaseThatIsEmptyOrNotTextCountsAsAbsent) {
  const auto report = dir_ / "report.jsonl";
  for (const std::string& base : {std::string(), std::string("{\"a\":\xff}")}) {
    put("b", base);
    put("o", "{\"a\":1}");
    put("t", "{\"a\":2}");
    // With no base both values are changes: a clash, which the later side wins.
    auto r = merge({"json", "b", "o", "t", "p.json"},
                   {{"REZ_MERGE_OURS_TIME", "2"}, {"REZ_MERGE_THEIRS_TIME", "1"},
                    {"REZ_MERGE_REPORT", report.string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir_ / "o"), "{\"a\":1}");
  }
  const std::string line =
      "{\"kind\":\"field\",\"path\":\"p.json\",\"field\":\"a\",\"kept\":\"ours\",\"discarded\":\"2\",\"live\":\"1\"}\n";
  // Both passes append the same line, which shows that the two kinds of base are handled alike and
  // that repeated entries are kept.
  EXPECT_EQ(read_file(report), line + line);
}

TEST_F(Driver, ConflictsWithoutARepositoryFail) {
  put("b", "{\"a\":1}");
  put("o", "{\"a\":2}");
  put("t", "{\"a\":3}");
  // Neither a repository nor REZ_MERGE_REPORT gives the clash a place to be reported, and that
  // alone makes the run fail. A clean merge outside a repository succeeds, as tested above.
  auto r = merge({"json", "b", "o", "t", "p.json"}, {{"REZ_MERGE_OURS_TIME", "1"}, {"REZ_MERGE_THEIRS_TIME", "2"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "rez-merge: no repository to leave the conflict report in\n");
  // Theirs has the later time and wins. Unlike the command-line failures, this one comes after the
  // result was written, so exit status 1 does not mean that ours is unchanged.
  EXPECT_EQ(read_file(dir_ / "o"), "{\"a\":3}");  // the merge result stays in place
}

}  // namespace
}  // namespace rez
