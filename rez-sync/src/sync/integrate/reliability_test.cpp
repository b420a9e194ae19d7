// `rezdev sync integrate` killed at random points while it applies a merge
// of 2,000 record files: the next run leaves every file at our version or
// the merged one, main matching the files, no journal or staging file, and
// the person's uncommitted edit untouched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <cstdio>
#include <random>
#include <thread>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "sync/treemerge/test_repo.hpp"

namespace {

namespace fs = std::filesystem;
using rez::sync::testing_repo::quote;
using rez::sync::testing_repo::TestRepo;

// The block of records edited in a round spans 800 of these, so the count must stay above 800 for
// the modulus in the round loop to work.
constexpr int kFiles = 2000;
constexpr int kRounds = 4;

std::string name(int k) { return "tasks/t" + std::to_string(k) + ".md"; }

// Each field sits on a line of its own ending in a newline; the round loop relies on that when it
// replaces a value from its key up to the next line break.
std::string record_reliability(int k, const std::string& title, const std::string& status, const std::string& hlc) {
  return "---\nid: t" + std::to_string(k) + "\nkind: task\ntitle: " + title + "\nstatus: " + status +
         "\nhlc: " + hlc + "\n---\nThe body of task " + std::to_string(k) + ".\n";
}

// Returns without waiting, so that the caller can kill the run midway. The exec replaces the
// child, which means the returned pid is that of rezdev itself and a signal sent to it hits no
// shell in between.
pid_t start_integrate(const fs::path& folder) {
  const fs::path rezdev = rez::testing::bin_dir() / "rezdev";
  const pid_t pid = fork();
  if (pid == 0) {
    // Set after the fork, so only the child's environment changes and the test process keeps its
    // own.
    rez::env::set_process("REZ_STORE_FSYNC", "0");  // a killed process, not a lost disk
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    // With both device and person given, identity_for returns before it opens a machine database,
    // which these temporary roots do not set up.
    execl(rezdev.c_str(), "rezdev", "sync", "integrate", folder.c_str(), "refs/remotes/rez/main", "--device",
          "bbbbbbbb", "--person", "Bob", nullptr);
    // Reached only when the exec fails. _exit leaves out the exit handlers copied from the test
    // process, and 127 fails the check for 0 on the second run.
    _exit(127);
  }
  return pid;
}

// Reaps the child and gives its exit code, or -1 when a signal ended it, so a killed run cannot
// pass for a success.
int wait_for(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Holds the records only. notes/mine.md is left out because it is edited after the first snapshot
// and is checked on its own.
std::map<std::string, std::string> snapshot(const TestRepo& r) {
  std::map<std::string, std::string> files;
  for (int k = 0; k < kFiles; ++k) files[name(k)] = r.read(name(k));
  return files;
}

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      // Stops the descent into .git on the next increment, so git's own files are not searched.
      it.disable_recursion_pending();
      continue;
    }
    const auto n = it->path().filename().string();
    if (n.find(".tmp.") != std::string::npos || n == "apply.json") out.push_back(it->path().string());
  }
  return out;
}

// Two clones, A and B, share a bare remote. In each round both commit diverging edits, B fetches
// A's, and integrate is started in B, killed, then run again to its end. The files are read
// before, at the cut and after, and B's result goes back to A so that the next round starts from
// one common commit.
TEST(IntegrateReliability, KilledAppliesAreFinishedOrDroppedByTheNextRun) {
  ASSERT_TRUE(fs::exists(rez::testing::bin_dir() / "rezdev"));
  rez::testing::TempDir tmp;
  const auto remote = (tmp / "remote.git").string();
  rez::testing::run_shell("git init -q --bare --initial-branch=main " + quote(remote));
  TestRepo a(tmp / "ra" / "p");
  // Keeps whatever lies under .local out of git status, which is later compared with exactly one
  // line.
  a.write(".gitignore", ".local/\n");
  for (int k = 0; k < kFiles; ++k) a.write(name(k), record_reliability(k, "T", "open", "1735787040000-0000-aaaaaaaa"));
  a.write("notes/mine.md", "nobody else writes this\n");
  a.commit("first");
  a.sh("git remote add origin " + quote(remote) + " && git push -q origin main");
  TestRepo b(tmp / "rb" / "p");
  b.sh("git remote add origin " + quote(remote) + " && git fetch -q origin && git reset -q --hard origin/main");

  // A seed of its own each run, printed so that a failing run can be read again.
  const unsigned seed = std::random_device{}();
  std::printf("integrate reliability: seed %u\n", seed);
  // Flushed before any fork: a line still buffered would be copied into the child and written a
  // second time when freopen flushes the stream.
  std::fflush(stdout);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  double longest_ms = 600;  // a whole run, as measured so far
  int cut_in_apply = 0;
  for (int round = 1; round <= kRounds; ++round) {
    // A retitles 500 records, B moves the status of 500: 200 of them both.
    const int from = (round * 211) % (kFiles - 800);
    // Round 1 gives 1735787040001-0001-, one millisecond after the stamp of the first records, and
    // each later round is one more.
    const std::string stamp = "17357870" + std::to_string(40000 + round) + "-0001-";
    for (int k = from; k < from + 500; ++k) {
      std::string text = a.read(name(k));
      const auto at = text.find("title: ");
      text = text.substr(0, at) + "title: A" + std::to_string(round) + text.substr(text.find('\n', at));
      const auto h = text.find("hlc: ");
      text = text.substr(0, h) + "hlc: " + stamp + "aaaaaaaa" + text.substr(text.find('\n', h));
      a.write(name(k), text);
    }
    a.commit("a");
    a.sh("git push -q origin main");
    // In round 1 A edits 211 to 710 and B edits 511 to 1010, so 511 to 710 are changed on both
    // sides, in different fields.
    for (int k = from + 300; k < from + 800; ++k) {
      std::string text = b.read(name(k));
      const auto at = text.find("status: ");
      text = text.substr(0, at) + "status: s" + std::to_string(round) + text.substr(text.find('\n', at));
      b.write(name(k), text);
    }
    b.commit("b");
    const auto ours = b.rev("HEAD");
    b.sh("git fetch -q origin +refs/heads/main:refs/remotes/rez/main");
    const auto theirs = b.rev("refs/remotes/rez/main");
    const auto before = snapshot(b);
    // Written after the commit and left uncommitted through both runs.
    b.write("notes/mine.md", "an edit not committed yet, round " + std::to_string(round) + "\n");

    const pid_t pid = start_integrate(b.dir());
    // The window is a fifth longer than the longest run seen, 720 ms in the first round, so a kill
    // may come at any stage or after the end.
    std::uniform_real_distribution<double> when(0, longest_ms * 1.2);
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(when(rng) * 1000)));
    // SIGKILL cannot be caught, so the process gets no chance to tidy up. If it has already ended,
    // it is still unreaped and its pid is not reused, so the signal does no harm.
    kill(pid, SIGKILL);
    wait_for(pid);
    const auto cut = snapshot(b);
    // Counted for the closing report only; no check depends on how many kills hit the apply.
    if (fs::exists(b.dir() / ".local/apply.json")) ++cut_in_apply;

    // The next run settles what the kill left and finishes the merge.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(wait_for(start_integrate(b.dir())), 0) << "round " << round;
    longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());

    const auto after = snapshot(b);
    // Prints yes only if both sides' commits are ancestors of HEAD, so neither history was
    // dropped.
    EXPECT_EQ(b.sh("git merge-base --is-ancestor " + theirs + " HEAD && git merge-base --is-ancestor " + ours +
                   " HEAD && echo yes"),
              "yes")
        << "round " << round;
    // The blank before M means changed in the working tree but not staged; any other line would be
    // a record that differs from the commit.
    EXPECT_EQ(b.sh("git status --porcelain"), " M notes/mine.md") << "round " << round;
    EXPECT_EQ(b.read("notes/mine.md"), "an edit not committed yet, round " + std::to_string(round) + "\n");
    // The message is evaluated only when the check fails, and then the list has a first entry.
    EXPECT_TRUE(leftovers(b.dir()).empty()) << leftovers(b.dir())[0];
    int torn = 0;
    // A half-written file matches neither text. Since the later text comes from the second run,
    // the check also needs both runs to merge to the same bytes.
    for (const auto& [path, text] : cut)
      if (text != before.at(path) && text != after.at(path)) ++torn;
    EXPECT_EQ(torn, 0) << "round " << round;
    // The merged records hold both sides' changes.
    const auto both = b.read(name(from + 400));
    // Record from + 400 lies in the overlap, from + 300 to from + 499, so it must carry A's title
    // and B's status together.
    EXPECT_NE(both.find("title: A" + std::to_string(round)), std::string::npos) << both;
    EXPECT_NE(both.find("status: s" + std::to_string(round)), std::string::npos) << both;

    // A takes B's merge in, and B's edit is committed for the next round.
    b.sh("git add notes/mine.md && git commit -qm mine && git push -q origin main");
    // A fast-forward is possible because B's main already contains A's last commit.
    a.sh("git pull -q --ff-only origin main");
  }
  std::fprintf(stderr, "%d of %d kills came while the journal was in place\n", cut_in_apply, kRounds);
}

}  // namespace
