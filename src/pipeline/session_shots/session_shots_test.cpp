/*
 * Exercises the PNG check, the name check and the store against real temporary folders. The store
 * is tried with numbers already taken, with a symbolic link in the way, with ids it must refuse
 * and from many threads at once. Bytes are read back each time to show that the right image stands
 * behind the right name.
 */
#include "pipeline/session_shots/session_shots.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testing.hpp"

namespace rez::session_shots {
namespace {

namespace fs = std::filesystem;

// png("") is the bare 8-byte signature, which check_png refuses.
std::string png(const std::string& tail) { return std::string("\x89PNG\r\n\x1a\n", 8) + tail; }

TEST(SessionShots, OnlyPngImagesWithinTheLimit) {
  EXPECT_TRUE(check_png(png("x")));
  // With the 8 signature bytes this is exactly the limit; the refused case below with
  // kMaxShotBytes - 7 is one byte over it.
  EXPECT_TRUE(check_png(png(std::string(kMaxShotBytes - 8, 'x'))));
  const std::pair<std::string, std::string> refused[] = {
      {"AAAA", "a screenshot is a PNG image"},
      {png(""), "a screenshot is a PNG image"},
      {"\xff\xd8\xff\xe0 a jpeg", "a screenshot is a PNG image"},
      {png(std::string(kMaxShotBytes - 7, 'x')), "a screenshot may be at most 8388608 bytes"},
  };
  for (const auto& [bytes, sentence] : refused) {
    auto r = check_png(bytes);
    ASSERT_FALSE(r) << bytes.size();
    EXPECT_EQ(r.error().message, sentence);
  }
}

TEST(SessionShots, NamesThatStayInTheFolder) {
  // Number 0 passes as a name although the store starts counting at 1.
  for (std::string ok : {"mt_001-s1-1.png", "mt_001-step-2-12.png", "a-b-0.png"}) EXPECT_TRUE(shot_name(ok)) << ok;
  for (std::string bad : {"../a.png", "..%2Fa.png", "a.png", "a-1.png", "-a-1.png", "a-b-.png", "a-b-1.PNG",
                          "a-b-1.png/x", "a b-c-1.png", "a/b-c-1.png", ".png", ""})
    EXPECT_FALSE(shot_name(bad)) << bad;
  // Well formed but too long: 200 + 8 = 208 characters.
  EXPECT_FALSE(shot_name(std::string(200, 'a') + "-b-1.png"));
}

TEST(SessionShots, FirstFreeNumberNeverOverwrites) {
  testing::TempDir dir;
  const fs::path shots = dir / "pipeline/shots";
  testing::write_file(shots / "mt_001-s1-1.png", "earlier");
  testing::write_file(shots / "mt_002-s2-1.png", "another session's");
  testing::write_file(shots / "mt_002-s2-2.png", "another session's");
  testing::TempDir outside;
  // The link points at a file that does not exist. Its name still counts as taken, so the store
  // must skip number 2 and must not create the target through the link.
  fs::create_symlink(outside / "target.png", shots / "mt_001-s1-2.png");

  auto first = store(shots, "mt_001", "s1", png("one"));
  ASSERT_TRUE(first) << first.error().message;
  // Number 1 is a file and number 2 the link, so 3 is the first free one; the files of mt_002 play
  // no part.
  EXPECT_EQ(*first, "mt_001-s1-3.png");
  EXPECT_EQ(testing::read_file(shots / *first), png("one"));
  EXPECT_EQ(testing::read_file(shots / "mt_001-s1-1.png"), "earlier");
  EXPECT_FALSE(fs::exists(outside / "target.png"));
  // Numbering starts again at 1 for another session, even with the same step id.
  auto other = store(shots, "mt_003", "s1", png("two"));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "mt_003-s1-1.png");
  EXPECT_TRUE(shot_name(*first) && shot_name(*other));

  for (std::string id : {"../x", "", "a/b", "a b"}) {
    auto bad = store(shots, id, "s1", png("x"));
    ASSERT_FALSE(bad) << id;
    EXPECT_EQ(bad.error().message, "not a session or step id: '" + id + "'");
  }
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(shots)) EXPECT_FALSE(e.path().filename().string().starts_with(".shot-"));
}

TEST(SessionShots, ShotsStoredAtOnceEachGetTheirOwnFile) {
  testing::TempDir dir;
  constexpr int kShots = 20;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<std::string> names(kShots);
  std::vector<std::thread> threads;
  for (int i = 0; i < kShots; ++i)
    threads.emplace_back([&, i] {
      auto r = store(dir.path(), "mt_001", "s1", png(std::to_string(i)));
      // A failed store leaves its message in place of the name, which then shows up when the file
      // is read back below.
      names[static_cast<std::size_t>(i)] = r ? *r : r.error().message;
    });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(names.begin(), names.end());
  // Twenty different names mean no two threads were given the same number.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kShots));
  for (int i = 0; i < kShots; ++i)
    EXPECT_EQ(testing::read_file(dir / names[static_cast<std::size_t>(i)]), png(std::to_string(i))) << names[i];
}

}  // namespace
}  // namespace rez::session_shots
