// A writer process killed at random points during a stream of batch writes
// never leaves a half-written record file, its staging files do not survive
// the next write, and a refresh brings the index back in line with the files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "store/text/rezdev_runner.hpp"
#include "store/index/index.hpp"

namespace fs = std::filesystem;
using namespace rez::store;

namespace {

constexpr int kFiles = 20;

// The body letter repeats after 26 versions, so versions 1 and 27 both use 'b'; the title is what
// tells them apart. The length depends on k, so the text of one record never equals that of
// another.
std::string content(int version, int k) {
  return "---\nid: r" + std::to_string(k) + "\ntitle: v" + std::to_string(version) + "\n---\n" +
         std::string(20000 + k, 'a' + version % 26) + "\n";
}

std::string batch_json(int version) {
  rez::json::Array list;
  for (int k = 0; k < kFiles; ++k)
    list.push_back(rez::json::Object{{"path", "tasks/r" + std::to_string(k) + ".md"}, {"text", content(version, k)}});
  return rez::json::write(rez::json::Value(std::move(list)));
}

// Starts `rezdev batch folder` with input on stdin; returns its pid.
pid_t start_batch(const fs::path& folder, const fs::path& input) {
  // Worked out before the fork, which leaves the child only a few system calls before it becomes
  // rezdev.
  fs::path rezdev = rez::testing::bin_dir() / "rezdev";
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(input.c_str(), O_RDONLY);
    int null = open("/dev/null", O_WRONLY);
    dup2(in, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(rezdev.c_str(), "rezdev", "batch", folder.c_str(), nullptr);
    // Reached only when execl fails. _exit ends the child without running the exit handlers it
    // inherited from the test process.
    _exit(127);
  }
  return pid;
}

// Compares the complete text, so a file that is cut short or mixed from two versions matches
// nothing and gives -1.
int version_of(const std::string& text, int k) {
  for (int v = 0; v < 1000; ++v)
    if (text == content(v, k)) return v;
  return -1;
}

std::vector<std::string> staging_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp.") != std::string::npos) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

TEST(StoreReliability, KilledWritersLeaveOldOrNewFilesOnly) {
  ASSERT_TRUE(fs::exists(rez::testing::bin_dir() / "rezdev"));
  rez::testing::TempDir t;
  fs::path folder = t / "p";
  fs::path tasks = folder / "tasks";
  auto run_to_end = [&](int version) {
    fs::path in = t / "in.json";
    rez::testing::write_file(in, batch_json(version));
    pid_t pid = start_batch(folder, in);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  // Gives every file a complete version 0, so that the first killed writer has old content to
  // leave behind.
  run_to_end(0);

  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 gen(seed);
  // Puts the seed into any failure message, so that the same series of delays can be used again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  // The version each file was last seen with. Files may differ from each other after a kill.
  std::map<int, int> known;
  for (int k = 0; k < kFiles; ++k) known[k] = 0;
  int killed = 0, left_over = 0;
  for (int round = 1; round <= 40; ++round) {
    fs::path in = t / "in.json";
    rez::testing::write_file(in, batch_json(round));
    pid_t pid = start_batch(folder, in);
    // A delay of 0 to 119999 microseconds lets the kill fall before, during or after the writes.
    std::this_thread::sleep_for(std::chrono::microseconds(gen() % 120000));
    kill(pid, SIGKILL);
    int status = 0;
    // Once this returns the child is gone, so the files can no longer change while they are
    // checked.
    waitpid(pid, &status, 0);
    // A writer that finished before the signal exited on its own and is not counted as killed.
    if (WIFSIGNALED(status)) ++killed;
    if (!staging_files(tasks).empty()) ++left_over;
    for (int k = 0; k < kFiles; ++k) {
      int v = version_of(rez::testing::read_file(tasks / ("r" + std::to_string(k) + ".md")), k);
      // Each file must hold either its earlier version or the one of this round, complete. A batch
      // may be cut off between two files, so they are not required to agree.
      ASSERT_TRUE(v == known[k] || v == round) << "r" << k << " round " << round << " holds version " << v;
      known[k] = v;
    }
    if (round % 5 == 0) {
      // The next completed write into the folder removes what the killed writers left.
      run_to_end(round);
      for (int k = 0; k < kFiles; ++k) known[k] = round;
      // The message part is evaluated only when the check fails, so front() is never called on an
      // empty list.
      EXPECT_TRUE(staging_files(tasks).empty()) << staging_files(tasks).front();
    }
  }
  // Without at least one writer killed while alive the test would prove nothing. Left-over staging
  // files depend on timing, so they are only reported.
  EXPECT_GT(killed, 0);
  RecordProperty("rounds_with_left_over_staging_files", left_over);
  std::printf("killed %d of 40 writers; %d left staging files behind\n", killed, left_over);

  auto idx = index::open(t.path(), "p");
  ASSERT_TRUE(idx);
  auto r = index::refresh(**idx, "tasks", tasks, "md", std::nullopt, index::record_row_builder(), 4, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*index::count(**idx, "tasks"), kFiles);
  for (int k = 0; k < kFiles; ++k) {
    auto item = index::get_item(**idx, "tasks", "r" + std::to_string(k));
    ASSERT_TRUE(item && *item);
    // Round 40 is a multiple of 5 and so ended with a completed write, which makes the expected
    // title "v40" for every record.
    EXPECT_EQ((*item)->title, "v" + std::to_string(known[k]));
  }
}

TEST(StoreReliability, AFolderLockedByAnotherProcessRefusesTheWriteAndChangesNothing) {
  rez::testing::TempDir t;
  fs::path folder = t / "p";
  rez::testing::write_file(folder / "tasks/a.md", "old");
  rez::store::testing::LockHolder holder(folder);
  ASSERT_TRUE(holder.held());

  auto start = std::chrono::steady_clock::now();
  auto r = rez::store::testing::run_rezdev("batch --wait 1 '" + folder.string() + "'",
                                           R"([{"path":"tasks/a.md","text":"new"},{"path":"tasks/b.md","text":"b"}])");
  auto waited = std::chrono::steady_clock::now() - start;
  // Released only after the command has returned, so the lock was held for its entire wait.
  holder.release();

  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "waited 1s for the write lock of " + folder.string() +
                       " (another writer holds it); nothing was changed\n");
  // The command must really have waited its full second instead of giving up at once.
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_EQ(rez::testing::read_file(folder / "tasks/a.md"), "old");
  EXPECT_FALSE(fs::exists(folder / "tasks/b.md"));
  EXPECT_TRUE(staging_files(folder / "tasks").empty());
}
