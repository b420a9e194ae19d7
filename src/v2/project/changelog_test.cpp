/*
 * Checks the changelog against real files in a temporary folder: which lines and file names count,
 * how tail entries are numbered, how appends move the counter, and how the tail window grows. The
 * tests write month files directly where they need exact contents, and set or read the counter
 * through the machine database.
 */
#include "v2/project/changelog.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "store/machine/machine.hpp"
#include "v2/project/store.hpp"

namespace rez::v2_project {
namespace {

namespace fs = std::filesystem;

store::HandlePtr open_changelog(const rez::testing::TempDir& t, const std::string& id) {
  rez::testing::write_file(t / (id + "/rez.json"), "{}\n");
  auto h = open_folder(t.path(), id);
  EXPECT_TRUE(h && *h);
  return **h;
}

// Gives n entries whose tool names go on from `from`, so lines(3, 2) holds t3 and t4 and a name
// shows its place in the whole log.
std::string lines(int from, int n) {
  std::string s;
  for (int i = from; i < from + n; ++i) s += "{\"tool\":\"t" + std::to_string(i) + "\"}\n";
  return s;
}

TEST(SplitChangelog, NewestEntriesAcrossMonthsNumberedFromTheRevision) {
  rez::testing::TempDir t;
  auto h = open_changelog(t, "p");
  rez::testing::write_file(t / "p/log/changelog-2026-01.jsonl", lines(0, 3));
  // The list is valid JSON and counts as an entry; the blank line and the torn one do not, which
  // makes 3 + 2 + 1 = 6.
  rez::testing::write_file(t / "p/log/changelog-2026-02.jsonl", lines(3, 2) + "[1]\n\n{torn");
  rez::testing::write_file(t / "p/log/notes.txt", lines(9, 1));
  // Begins like a month file but has the wrong ending, so it must be left out.
  rez::testing::write_file(t / "p/log/changelog-.json", lines(9, 1));
  ASSERT_EQ(changelog_files(h->folder).size(), 2u);
  auto all = read_changelog(*h);
  ASSERT_EQ(all.size(), 6u);  // five objects and the list [1]
  EXPECT_EQ(all[4].find("seq")->as_uint(), 4u);
  EXPECT_EQ(all[5].find("seq"), nullptr) << "a value that is no object gets no seq";
  // With the revision at 6, a tail of 5 starts at seq 6 - 5 = 1, which is t1.
  ASSERT_TRUE(store::store_db::set_rev(*h->registry->machine_db, "p", 6));
  auto newest = changelog_tail(*h, 5);
  ASSERT_EQ(newest.size(), 5u);
  EXPECT_EQ(json::write(newest[0]), R"({"tool":"t1","seq":1})");
  EXPECT_EQ(json::write(newest[3]), R"({"tool":"t4","seq":4})");
  EXPECT_EQ(changelog_tail(*h, 0).size(), 0u);
  EXPECT_EQ(changelog_tail(*h, 100).size(), 6u);
  EXPECT_EQ(changelog_count(*h), 6u);
}

TEST(SplitChangelog, AppendStartsANewLineAndMovesTheRevision) {
  rez::testing::TempDir t;
  auto h = open_changelog(t, "p");
  ASSERT_TRUE(append_changelog(*h, "a", "ui", json::Object{}));
  EXPECT_EQ(*changelog_revision(*h), 1u) << "established by counting, the new entry included";
  const fs::path month = changelog_files(h->folder).at(0);
  {
    // Leaves half an entry without a newline, so the next append has to start a line of its own to
    // stay readable.
    std::FILE* f = std::fopen(month.c_str(), "ab");
    std::fputs("{\"torn\":", f);
    std::fclose(f);
  }
  ASSERT_TRUE(append_changelog(*h, "b", "ui", json::Array{}));
  EXPECT_EQ(*changelog_revision(*h), 2u);
  const std::string text = rez::testing::read_file(month);
  EXPECT_NE(text.find("{\"torn\":\n{\"id\":\"ev_"), std::string::npos) << text;
  auto all = read_changelog(*h);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].find("tool")->as_string(), "b");
  // Moves the revision from 2 to 3 without writing an entry.
  EXPECT_EQ(*advance_changelog_revision(*h), 3u);
  // A reader that counted before an append never puts its smaller count back.
  ASSERT_TRUE(store::store_db::init_rev(*h->registry->machine_db, "p", 1));
  EXPECT_EQ(*changelog_revision(*h), 3u);
}

TEST(SplitChangelog, TailOfALargeFileGrowsItsWindow) {
  rez::testing::TempDir t;
  auto h = open_changelog(t, "p");
  // Long entries: the first 16 KiB window holds fewer than asked for.
  std::string big;
  // Each entry takes about 3018 bytes, so 16384 bytes hold 5 whole ones and the next window of
  // 65536 holds 21, enough for the 12 wanted without reading the whole file.
  const std::string pad(3000, 'x');
  for (int i = 0; i < 40; ++i) big += "{\"i\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}\n";
  rez::testing::write_file(t / "p/log/changelog-2026-03.jsonl", big);
  auto newest = changelog_tail(*h, 12);
  ASSERT_EQ(newest.size(), 12u);
  EXPECT_EQ(newest[0].find("i")->as_uint(), 28u);
  // There is no stored counter to start with, so the 40 entries are counted and the first of the
  // 12 gets 40 - 12 = 28.
  EXPECT_EQ(newest[0].find("seq")->as_uint(), 28u);
  EXPECT_EQ(newest[11].find("i")->as_uint(), 39u);
}

}  // namespace
}  // namespace rez::v2_project
