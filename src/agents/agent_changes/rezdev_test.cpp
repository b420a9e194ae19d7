/*
 * Runs the rezdev command on a temporary directory and checks both what it prints and what it
 * leaves on disk. The first project takes a new change, a repeat and an oversized one in that
 * order, so each step rests on the store the one before it left. A second project has a symbolic
 * link for its store, and a last step prints the hunks between two small text files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace fs = std::filesystem;

namespace {

TEST(AgentChangesRezdev, AppendOnceTooLargeAndALinkedStore) {
  rez::testing::TempDir dir;
  const std::string project = (dir / "p1").string();
  // This moment is midnight UTC on 1 January 2026, which is why the entry is looked for in
  // 2026/01/01.jsonl.
  const std::string args = "agent-changes append --dir " + project + " --now-ms 1767225600000";
  const std::string body = R"({"session":"s1","key":"k1","path":"a.txt","content":"x\n"})";
  auto first = rez::testing::rezdev(args, body);
  ASSERT_EQ(first.code, 0) << first.err;
  auto e = rez::json::parse(first.out).value();
  std::uint64_t seq = 0;
  ASSERT_TRUE(e.as_object().find("seq")->get_u64(seq));
  EXPECT_EQ(seq, 1u);
  EXPECT_EQ(*e.as_object().find("patch_state")->get_string(), "stored");
  const fs::path store = dir / "p1/.rez/history/changes";
  const std::string ref = *e.as_object().find("patch_ref")->get_string();
  EXPECT_TRUE(fs::exists(store / "blobs" / ref.substr(0, 2) / ref));
  const std::string day = rez::testing::read_file(store / "2026/01/01.jsonl");
  EXPECT_EQ(std::count(day.begin(), day.end(), '\n'), 1);
  // The same session and key again: null is printed and the day's file stays byte for byte as it
  // was.
  auto again = rez::testing::rezdev(args, body);
  EXPECT_EQ(again.out, "null\n");
  EXPECT_EQ(rez::testing::read_file(store / "2026/01/01.jsonl"), day);

  // A new key keeps this from counting as a repeat. The append still exits with 0, but the entry
  // carries no patch_ref.
  const std::string big = R"({"session":"s1","key":"k2","path":"b.txt","content":")" + std::string(300000, 'y') + "\"}";
  auto large = rez::testing::rezdev(args, big);
  ASSERT_EQ(large.code, 0) << large.err;
  auto l = rez::json::parse(large.out).value();
  EXPECT_EQ(*l.as_object().find("patch_state")->get_string(), "too-large");
  EXPECT_EQ(l.as_object().find("patch_ref"), nullptr);

  // The link's target starts empty, so anything written through the link would show up in it.
  fs::create_directories(dir / "other");
  fs::create_directories(dir / "p2/.rez/history");
  fs::create_directory_symlink(dir / "other", dir / "p2/.rez/history/changes");
  auto linked = rez::testing::rezdev("agent-changes append --dir " + (dir / "p2").string() + " --now-ms 1767225600000",
                                     body);
  EXPECT_EQ(linked.code, 1);
  EXPECT_NE(linked.err.find("is a symbolic link: the change store is not written through one"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir / "other"));

  auto hunks_old = dir / "old.txt", hunks_new = dir / "new.txt";
  rez::testing::write_file(hunks_old, "a\nb\nc\n");
  rez::testing::write_file(hunks_new, "a\nB\nc\n");
  auto h = rez::testing::rezdev("agent-changes hunks " + hunks_old.string() + " " + hunks_new.string());
  ASSERT_EQ(h.code, 0) << h.err;
  // In a raw string \n is a backslash and an n, so this matches line ends that the output has
  // escaped.
  EXPECT_NE(h.out.find(R"(@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n)"), std::string::npos) << h.out;
}

}  // namespace
