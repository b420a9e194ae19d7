// The stamp of a real repository: watched, it moves with the work tree and
// with git's state apart; a tree too large to watch answers its signature.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "repo/git/run.hpp"
#include "repo/git_watch/git_watch.hpp"
#include "service/bus/bus.hpp"

namespace rez::git_watch {
namespace {

namespace fs = std::filesystem;

// The stamp once it differs from `before`, waiting up to 5 s.
GitWatchStatus changed_from(const fs::path& repo, const GitWatchStatus& before) {
  GitWatchStatus now = ensure(repo);
  for (int i = 0; i < 100 && now.stamp == before.stamp; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = ensure(repo);
  }
  return now;
}

// A new repository with one folder made and this .gitignore.
fs::path repo_with(const fs::path& repo, const std::string& folder, const std::string& ignore) {
  fs::create_directories(repo / folder);
  EXPECT_TRUE(git::output(repo, {"init", "-q", "-b", "main"}));
  testing::write_file(repo / ".gitignore", ignore);
  return repo;
}

TEST(GitWatch, WorkTreeAndGitChangesMoveTheStamp) {
  testing::TempDir dir;
  const fs::path repo = repo_with(dir / "r", "src/deep", "build/\n");
  testing::write_file(repo / "src/deep/a.txt", "one\n");
  fs::create_directories(repo / "build/out");

  const GitWatchStatus first = ensure(repo);
  EXPECT_TRUE(first.watching);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const GitWatchStatus again = ensure(repo);
  EXPECT_EQ(first.stamp, again.stamp);
  EXPECT_EQ(stamp_json(again), R"({"stamp":")" + again.stamp + R"(","git":")" + again.git + R"(","watching":true})");

  testing::write_file(repo / "src/deep/a.txt", "two\n");
  const GitWatchStatus edited = changed_from(repo, again);
  EXPECT_NE(edited.stamp, again.stamp);
  EXPECT_EQ(edited.git, again.git) << "a work-tree edit is no git change";

  // A folder made after the watch started is watched too.
  fs::create_directories(repo / "new");
  const GitWatchStatus made = changed_from(repo, edited);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const GitWatchStatus settled = ensure(repo);
  testing::write_file(repo / "new/b.txt", "b\n");
  EXPECT_NE(changed_from(repo, settled).stamp, settled.stamp);
  (void)made;

  ASSERT_TRUE(git::output(repo, {"add", "."}));
  const GitWatchStatus staged = changed_from(repo, ensure(repo));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_NE(ensure(repo).git, again.git);
  (void)staged;
}

TEST(GitWatch, TooManyFoldersAnswerTheSignature) {
  testing::TempDir dir;
  const fs::path repo = dir / "big";
  fs::create_directories(repo);
  ASSERT_TRUE(git::output(repo, {"init", "-q"}));
  for (int i = 0; i < 2001; ++i) fs::create_directories(repo / ("d" + std::to_string(i)));
  auto walked = walk_folders(repo);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message, "more than 2000 folders");
  const GitWatchStatus s = ensure(repo);
  EXPECT_FALSE(s.watching);
  EXPECT_EQ(s.stamp, s.git);
  fs::remove_all(repo / "d0");
  EXPECT_FALSE(ensure(repo).watching) << "no new attempt within a minute";
  EXPECT_EQ(file_signature(dir / "none"), "0-0");
}

// The git files' signature: the first folder's four files, the last one's
// two, a missing file "0-0" and a time before 1970 as 0.
TEST(GitWatch, SignatureOfTheGitFolders) {
  testing::TempDir dir;
  const fs::path own = dir / "own", common = dir / "common";
  fs::create_directories(own);
  fs::create_directories(common);
  testing::write_file(own / "HEAD", "ref: refs/heads/main\n");
  testing::write_file(common / "config", "[core]\n");
  const struct timespec old_times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (common / "config").c_str(), old_times, 0), 0);
  const std::string head = file_signature(own / "HEAD");
  EXPECT_EQ(head.substr(head.find('-')), "-21");
  EXPECT_EQ(signature({own, common}), "0-0:" + head + ":0-0:0-0:0-0:0-7");
  EXPECT_EQ(signature({own}), "0-0:" + head + ":0-0:0-0:0-0:0-0");
  EXPECT_EQ(stamp_git_files({own, common}).size(), 6u);
  EXPECT_EQ(signature({dir / "nothing"}), "0-0:0-0:0-0:0-0:0-0:0-0");
}

// A change of git's own files shows in the very next stamp of a watched
// repository, however it was made: each is made between two stamps with
// no wait. A file that is a link to one elsewhere is looked at again each
// time (its changes there make no event here).
TEST(GitWatch, AGitFileChangeShowsInTheVeryNextStamp) {
  testing::TempDir dir;
  const fs::path repo = repo_with(dir / "r", "src", "");
  const fs::path git = repo / ".git", elsewhere = dir / "shared-config";
  testing::write_file(elsewhere, "[core]\n");
  const auto rename_into = [](const fs::path& file, const std::string& text) {
    testing::write_file(fs::path(file.string() + ".lock"), text);
    fs::rename(fs::path(file.string() + ".lock"), file);
  };
  const struct timespec an_hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"the index made", [&] { testing::write_file(git / "index", "first"); }},
      {"the index rewritten by a rename", [&] { rename_into(git / "index", "second one"); }},
      {"HEAD moved to another branch", [&] { rename_into(git / "HEAD", "ref: refs/heads/other\n"); }},
      {"a merge begun", [&] { testing::write_file(git / "MERGE_HEAD", std::string(40, 'a') + "\n"); }},
      {"the merge ended", [&] { fs::remove(git / "MERGE_HEAD"); }},
      {"packed-refs written", [&] { testing::write_file(git / "packed-refs", "# pack-refs\n"); }},
      {"config's time set back", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, (git / "config").c_str(), an_hour_ago, 0), 0); }},
      {"config made a link to a file elsewhere",
       [&] {
         fs::remove(git / "config");
         fs::create_symlink(elsewhere, git / "config");
       }},
      {"the linked file changed where it is", [&] { testing::write_file(elsewhere, "[core]\n\tbare = false\n"); }},
  };
  ASSERT_TRUE(ensure(repo).watching);
  for (const auto& c : cases) {
    (void)ensure(repo);
    const GitWatchStatus before = ensure(repo);
    c.change();
    const GitWatchStatus after = ensure(repo);
    EXPECT_NE(after.git, before.git) << c.what;
    EXPECT_NE(after.stamp, before.stamp) << c.what;
    EXPECT_EQ(after.git.substr(after.git.find(':')), after.stamp.substr(after.stamp.find(':'))) << c.what;
  }
}

// A watch's id goes on from the wall clock (a stamp of an earlier run of
// the service is never one of this run), and a project that subscribed is
// told of each batch of changes.
TEST(GitWatch, IdsFromTheClockAndSubscribersTold) {
  testing::TempDir dir;
  const fs::path repo = dir / "r";
  fs::create_directories(repo);
  ASSERT_TRUE(git::output(repo, {"init", "-q", "-b", "main"}));
  const std::uint64_t cursor = bus::head();
  const GitWatchStatus first = subscribe(repo, "p-watched");
  ASSERT_TRUE(first.watching);
  const unsigned long long id = std::stoull(first.stamp.substr(0, first.stamp.find('.')));
  EXPECT_GT(id, 1'600'000'000'000ull) << first.stamp;
  EXPECT_EQ(first.git.substr(0, first.git.find('.')), std::to_string(id));

  testing::write_file(repo / "a.txt", "a\n");
  bool told = false;
  for (int i = 0; i < 100 * testing::kTimeScale && !told; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto since = bus::events_since(cursor, 1000);
    if (const auto* notes = std::get_if<std::vector<bus::ChangeNotice>>(&since))
      for (const auto& n : *notes)
        if (n.project == std::optional<std::string>("p-watched") && n.entity == "git" && n.source == "git") told = true;
  }
  EXPECT_TRUE(told) << "no git change published for the subscriber";
  EXPECT_NE(ensure(repo).stamp, first.stamp);
}

// A folder git ignores is not watched until a .gitignore lets it in; a
// branch in a folder of its own (feature/x) is watched as it is made.
TEST(GitWatch, GitignoreChangesAndNestedBranchesAreFollowed) {
  testing::TempDir dir;
  const fs::path repo = repo_with(dir / "r", "gen", "gen/\n");
  testing::write_file(repo / "a.txt", "a\n");
  ASSERT_TRUE(git::output(repo, {"add", "."}));
  ASSERT_TRUE(git::output(repo, {"-c", "user.name=A", "-c", "user.email=a@x", "commit", "-qm", "one"}));
  const auto settle = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400 * testing::kTimeScale));
    return ensure(repo);
  };
  ASSERT_TRUE(ensure(repo).watching);
  const GitWatchStatus quiet = settle();
  testing::write_file(repo / "gen/out.txt", "x\n");
  EXPECT_EQ(settle().stamp, quiet.stamp) << "an ignored folder is not watched";

  testing::write_file(repo / ".gitignore", "\n");
  const GitWatchStatus let_in = changed_from(repo, quiet);
  EXPECT_NE(let_in.stamp, quiet.stamp);
  const GitWatchStatus after = settle();
  testing::write_file(repo / "gen/out.txt", "y\n");
  EXPECT_NE(changed_from(repo, after).stamp, after.stamp) << "the folder .gitignore let in is watched";

  ASSERT_TRUE(git::output(repo, {"branch", "feature/x"}));
  const GitWatchStatus branched = settle();
  ASSERT_TRUE(git::output(repo, {"-c", "user.name=A", "-c", "user.email=a@x", "commit", "-q", "--allow-empty", "-m", "two"}));
  ASSERT_TRUE(git::output(repo, {"update-ref", "refs/heads/feature/x", "HEAD"}));
  const GitWatchStatus moved = changed_from(repo, branched);
  EXPECT_NE(moved.git, branched.git);
  const GitWatchStatus settled = settle();
  ASSERT_TRUE(git::output(repo, {"update-ref", "refs/heads/feature/x", "HEAD~1"}));
  EXPECT_NE(changed_from(repo, settled).git, settled.git) << "a ref in a nested folder moves the git stamp";
}

}  // namespace
// What a changed path is, by where it lies: outside every git folder the
// work tree; HEAD, the index, the configuration, merges, rebases and the
// branches and remote branches of either folder (a worktree's own, then
// the common one) the git state; objects, logs, tags and lock files
// nothing.
TEST(GitWatch, ChangedPathsAreClassified) {
  const std::vector<fs::path> gits = {"/r/.git/worktrees/w", "/r/.git"};
  const std::pair<const char*, Change> cases[] = {
      {"/w/src/a.ts", Change::work_tree},
      {"/r/.gitignore", Change::work_tree},
      {"/r/.git/worktrees/w/HEAD", Change::git_state},
      {"/r/.git/worktrees/w/index", Change::git_state},
      {"/r/.git/index.lock", Change::ignored},
      {"/r/.git/refs/heads/feature/x", Change::git_state},
      {"/r/.git/refs/remotes/origin/main", Change::git_state},
      {"/r/.git/refs/tags/v1", Change::ignored},
      {"/r/.git/refs", Change::ignored},
      {"/r/.git/refs/heads/main.lock", Change::ignored},
      {"/r/.git/.lock", Change::ignored},
      {"/r/.git/packed-refs", Change::git_state},
      {"/r/.git/rebase-merge/done", Change::git_state},
      {"/r/.git/CHERRY_PICK_HEAD", Change::git_state},
      {"/r/.git/objects/ab/cdef", Change::ignored},
      {"/r/.git/logs/HEAD", Change::ignored},
      {"/r/.git", Change::ignored},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(classify(path, gits), want) << path;
}

}  // namespace rez::git_watch
