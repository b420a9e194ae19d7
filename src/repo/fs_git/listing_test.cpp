// The status fan-out of the repository listing: results in the order asked,
// each repository read once, and the budget's sentence for those no slot
// came free for.
#include <gtest/gtest.h>

#include <chrono>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "repo/fs_git/listing.hpp"
#include "repo/git/run.hpp"

namespace rez::fs_git {
namespace {

namespace fs = std::filesystem;

fs::path listed_repo(const fs::path& at, int untracked) {
  fs::create_directories(at);
  EXPECT_TRUE(git::output(at, {"init", "-q", "-b", "main"})->ok);
  for (int i = 0; i < untracked; ++i) testing::write_file(at / ("u" + std::to_string(i)), "x\n");
  return at;
}

std::string member_text(const json::Object& o, std::string_view key) {
  for (const auto& [k, v] : o)
    if (k == key) return json::write(v);
  return "<none>";
}

TEST(FsGitListing, StatusesFanOutWithinTheBudget) {
  testing::TempDir dir;
  std::vector<fs::path> repos;
  for (int i = 0; i < 6; ++i) repos.push_back(listed_repo(dir / ("r" + std::to_string(i)), i));
  repos.insert(repos.begin() + 3, dir / "gone");

  const auto read = read_statuses(repos, std::chrono::milliseconds(20000));
  ASSERT_EQ(read.size(), 7u);
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (i == 3) {
      EXPECT_FALSE(read[i].summary);
      EXPECT_FALSE(read[i].why.empty());
      continue;
    }
    ASSERT_TRUE(read[i].summary) << i << " " << read[i].why;
    const int untracked = static_cast<int>(i < 3 ? i : i - 1);
    EXPECT_EQ(member_text(*read[i].summary, "untracked"), std::to_string(untracked)) << i;
    EXPECT_EQ(member_text(*read[i].summary, "noCommits"), "true");
  }

  // Every slot taken: nothing is read, each one gets the budget's sentence.
  for (int i = 0; i < kLanes; ++i) ASSERT_TRUE(acquire_slot(std::chrono::milliseconds(10)));
  EXPECT_FALSE(acquire_slot(std::chrono::milliseconds(10)));
  const auto starved = read_statuses(repos, std::chrono::milliseconds(1200));
  for (int i = 0; i < kLanes; ++i) release_slot();
  ASSERT_EQ(starved.size(), 7u);
  for (const auto& r : starved) {
    EXPECT_FALSE(r.summary);
    EXPECT_EQ(r.why, "not read within the 1-second budget; refresh to read it");
  }
  EXPECT_TRUE(acquire_slot(std::chrono::milliseconds(10)));
  release_slot();
}

}  // namespace
}  // namespace rez::fs_git
