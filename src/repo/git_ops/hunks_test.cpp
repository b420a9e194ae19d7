// Hunks of one file on a real repository: the ranges of a header, the
// placing of staged hunks on the file on disk, the listings of each side,
// and staging, unstaging and rolling back chosen hunks by their ids.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "repo/git_ops/hunks.hpp"
#include "repo/git_ops/test_repo.hpp"

namespace rez::git_ops {
namespace {

namespace fs = std::filesystem;
using test::Repo;

std::vector<std::string> ids_of(const json::Value& listing) {
  std::vector<std::string> ids;
  for (const auto& h : listing.find("hunks")->as_array()) ids.push_back(h.find("id")->as_string());
  return ids;
}
// Gives the member as JSON text, so a number reads 17 while a string keeps its quotes.
std::string field(const json::Value& v, std::string_view k) { return json::write(*v.find(k)); }

TEST(HunkRanges, HeadersAndPlacing) {
  struct Case {
    const char* header;
    HunkRanges want;
  };
  // In the first header -5 has no count, hence 1. The second ends in CRLF, the third has no line
  // end, and the last lacks its new range, which stays at zeros.
  const Case cases[] = {
      {"@@ -5 +5,2 @@ fn\n", {5, 1, 5, 2}},
      {"@@ -0,0 +1,3 @@\r\n", {0, 0, 1, 3}},
      {"@@ -8,2 +7,0 @@", {8, 2, 7, 0}},
      {"@@ -x,y", {0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    const HunkRanges r = hunk_ranges(c.header);
    EXPECT_EQ((std::vector<std::uint64_t>{r.old_start, r.old_lines, r.new_start, r.new_lines}),
              (std::vector<std::uint64_t>{c.want.old_start, c.want.old_lines, c.want.new_start, c.want.new_lines}))
        << c.header;
  }
  // A range [20, 25) below an unstaged hunk that adds 3 lines and removes 1; overlapped; after it.
  using R = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  // The hunk ends at 11, above 20, and grows the file by 3 - 1 = 2, so both ends move by 2.
  EXPECT_EQ(map_through_unstaged(20, 25, {"@@ -10,1 +10,3 @@\n"}), (R{{22, 27}}));
  EXPECT_EQ(map_through_unstaged(20, 25, {"@@ -21,2 +21,1 @@\n"}), R());
  EXPECT_EQ(map_through_unstaged(20, 25, {"@@ -40,2 +40,1 @@\n"}), (R{{20, 25}}));
  EXPECT_EQ(apply_args(3), (std::vector<std::string>{"apply", "--recount"}));
  EXPECT_EQ(apply_args(0).back(), "--unidiff-zero");
}

struct ThreeEdits : ::testing::Test {
  Repo r;
  void SetUp() override {
    std::string text;
    for (int i = 1; i <= 40; ++i) text += "line " + std::to_string(i) + "\n";
    r.commit("f.txt", text, "forty lines");
    std::string edited = text;
    for (const char* n : {"line 3\n", "line 20\n", "line 37\n"}) {
      const auto at = edited.find(n);
      edited.replace(at, std::string(n).size(), std::string("changed ") + n);
    }
    rez::testing::write_file(r.path / "f.txt", edited);
  }
};

// Walks one file through listing, staging, unstaging and discarding. Each step starts from the
// state the one before it left, so their order matters.
TEST_F(ThreeEdits, ListsStagesUnstagesAndDiscardsChosenHunks) {
  auto listing = hunk_listing(r.path, "f.txt", false, 3);
  ASSERT_TRUE(listing) << listing.error().message;
  const auto ids = ids_of(*listing);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids, ids_of(*hunk_listing(r.path, "f.txt", false, 3)));  // the same hunks, the same ids
  const json::Value& second = listing->find("hunks")->as_array()[1];
  EXPECT_EQ(field(second, "from"), "17");
  EXPECT_EQ(field(second, "adds"), "1");

  // An id of another context is not a hunk of this listing.
  auto stale = apply_hunks(r.path, "f.txt", "stage", {ids[1]}, 0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, OpError::Kind::conflict);
  auto staged = apply_hunks(r.path, "f.txt", "stage", {ids[1]}, 3);
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(json::write(*staged), R"({"ok":true,"remaining":2})");
  const std::string cached = r.sh("git diff --cached -U0");
  EXPECT_NE(cached.find("+changed line 20"), std::string::npos);
  EXPECT_EQ(cached.find("changed line 3\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(r.path / ".git/rez-hunks"));

  // Staged hunks are placed on the file on disk.
  auto on_index = hunk_listing(r.path, "f.txt", true, 0);
  ASSERT_TRUE(on_index) << on_index.error().message;
  EXPECT_EQ(field(on_index->find("hunks")->as_array()[0], "from"), "20");
  auto both = hunks_both_sides(r.path, "f.txt");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->find("unstaged")->find("hunks")->as_array().size(), 2u);
  EXPECT_EQ(both->find("staged")->find("hunks")->as_array().size(), 1u);
  auto head = hunks_from_head(r.path, "f.txt");
  EXPECT_EQ(head->find("hunks")->as_array().size(), 3u);
  EXPECT_EQ(field(*head, "base"), R"("head")");

  auto unstaged = apply_hunks(r.path, "f.txt", "unstage", ids_of(*hunk_listing(r.path, "f.txt", true, 3)), 3);
  ASSERT_TRUE(unstaged) << unstaged.error().message;
  EXPECT_EQ(json::write(*unstaged), R"({"ok":true,"remaining":0})");

  // Two of three rolled back, asked in reverse order: the file keeps the other.
  const auto now = ids_of(*hunk_listing(r.path, "f.txt", false, 0));
  auto discarded = apply_hunks(r.path, "f.txt", "discard", {now[2], now[0]}, 0);
  ASSERT_TRUE(discarded) << discarded.error().message;
  const std::string disk = rez::testing::read_file(r.path / "f.txt");
  EXPECT_EQ(disk.find("changed line 3\n"), std::string::npos);
  EXPECT_NE(disk.find("changed line 20\n"), std::string::npos);
  EXPECT_EQ(disk.find("changed line 37\n"), std::string::npos);
}

// The cases follow the order of the checks in apply_hunks: number of ids, action, path, then the
// ids against a fresh diff. The id x is not compared with a hunk, as an earlier check answers
// first.
TEST_F(ThreeEdits, RefusalsBeforeAndAtGit) {
  struct Case {
    std::string path, action;
    std::vector<std::string> ids;
    const char* sentence;
  };
  const Case cases[] = {
      {"f.txt", "stage", {}, "name one hunk, or up to 200 of one file"},
      {"f.txt", "stage", std::vector<std::string>(201, "x"), "name one hunk, or up to 200 of one file"},
      {"f.txt", "Stage", {"x"}, "a hunk is staged, unstaged or discarded, not 'Stage'"},
      {"../f.txt", "stage", {"x"}, "that path is not inside the repository"},
      {"f.txt", "stage", {"0000000000000000"},
       "That hunk is no longer there as it was: the file changed since you listed it. List the hunks again."},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_hunks(r.path, c.path, c.action, c.ids, 3).error().message, c.sentence);

  // With add -N the new files are recorded without their content, so plain git diff shows them.
  // The NUL byte makes git treat the first as binary; in the second, byte 351 octal before a line
  // end is not valid UTF-8.
  r.sh("printf '\\000\\001\\002' > b.bin && printf 'caf\\351\\n' > latin.txt && git add -N b.bin latin.txt");
  EXPECT_EQ(hunk_listing(r.path, "b.bin", false, 3).error().message, "A binary file has no hunks: stage the file.");
  EXPECT_EQ(hunk_listing(r.path, "latin.txt", false, 3).error().message,
            "That file has bytes that are not UTF-8, so it cannot be staged or rolled back by hunk: stage or discard "
            "the file.");
  // A path with wildcards is taken literally; an unchanged file has no hunks.
  auto literal = hunk_listing(r.path, "*.txt", false, 3);
  ASSERT_TRUE(literal) << literal.error().message;
  // f.txt still has its three edits, so a wildcard match would have listed hunks.
  EXPECT_TRUE(literal->find("hunks")->as_array().empty());
  // The listing gives back the context asked for, 25, while the diff itself is read with at most
  // 10.
  EXPECT_EQ(field(*hunk_listing(r.path, "f.txt", false, 25), "context"), "25");
}

}  // namespace
}  // namespace rez::git_ops
