// The split layout's rezdev families run as a child process over real
// project folders: parts listed in rank order, saved and listed back,
// record collections listed, a file parsed and rendered.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
using rez::testing::write_file;

namespace {

using rez::testing::rezdev;

fs::path rezdev_path_layout_cli() { return rez::testing::bin_dir() / "rezdev"; }

std::vector<std::string> ids_layout_cli(const rez::testing::Ran& r) { return rez::testing::ids_of(r); }

// An empty rank leaves the key out of the JSON altogether, which is how the tests make an unranked
// part. The id and rank are pasted in unescaped, so neither may hold a quote or a backslash.
std::string handoff(std::string_view id, std::string_view rank) {
  return "{\"id\":\"" + std::string(id) + "\",\"from\":\"a\",\"to\":\"b\",\"summary\":\"s\",\"status\":\"n\",\"at\":\"t\"" +
         (rank.empty() ? "" : ",\"rank\":\"" + std::string(rank) + "\"") + "}";
}

class SplitLayoutCli : public ::testing::Test {
 protected:
  void SetUp() override {
    REZ_NEED(fs::exists(rezdev_path_layout_cli()), "rezdev", "the build (scripts/build)");
  }
  rez::testing::TempDir t;
  // Single quotes keep a temp path with spaces as one argument of the command line.
  std::string root() const { return "'" + t.path().string() + "'"; }
};

}  // namespace

TEST_F(SplitLayoutCli, PartsAndCollectionsListInRankThenIdOrder) {
  write_file(t.path() / "p2/rez.json", R"({"format":2,"id":"p2"})");
  write_file(t.path() / "p2/handoffs/b.json", handoff("b", "a1"));
  write_file(t.path() / "p2/handoffs/a.json", handoff("a", "a1"));
  write_file(t.path() / "p2/handoffs/c.json", handoff("c", ""));
  // `c` has no rank and so comes first; `b` and `a` share the rank a1, so their ids decide,
  // although `b` was written before `a`.
  EXPECT_EQ(ids_layout_cli(rezdev("v2 list " + root() + " p2 handoffs")), (std::vector<std::string>{"c", "a", "b"}));

  // Neither note has a rank, so the ids alone put a before b.
  write_file(t.path() / "p7/records/notes/b.md", "---\ntitle: B\n---\n");
  write_file(t.path() / "p7/records/notes/a.md", "---\ntitle: A\n---\n");
  EXPECT_EQ(ids_layout_cli(rezdev("records list " + root() + " p7 notes")), (std::vector<std::string>{"a", "b"}));
  auto bad = rezdev("records list " + root() + " p7 Bad");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "'Bad' is not a collection id\n");
  EXPECT_EQ(rezdev("v2 list " + root() + " p2 nonsense").code, 1);
}

TEST_F(SplitLayoutCli, SavedPartsListBackAndFilesParseAndRender) {
  // The cards go in with s2 ahead of s1, against id order, so the listing below can match only if
  // the save gave them ranks in the order of the records.
  auto saved = rezdev("v2 save " + root() + " p3 scope",
                      R"({"cards":[{"id":"s2","title":"B","facet":"f","status":"o","createdAt":"c"},)"
                      R"({"id":"s1","title":"A","facet":"f","status":"o","createdAt":"c"}],"seeded":true})");
  ASSERT_EQ(saved.code, 0) << saved.err;
  EXPECT_EQ(ids_layout_cli(rezdev("v2 list " + root() + " p3 docs/scope")), (std::vector<std::string>{"s2", "s1"}));
  EXPECT_EQ(rez::testing::read_file(t.path() / "p3/docs/scope/_doc.json"), "{\n  \"seeded\": true\n}\n");
  // One bad id refuses the save with exit code 1 and the reason on stderr.
  auto refused = rezdev("v2 save " + root() + " p3 comments", R"([{"id":"Bad","target":"t","body":"b","author":"a","at":"t"}])");
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "'Bad' is not an id\n");

  // The front matter carries no id: the s1 of the command line supplies it, and it shows up in the
  // rendered text below along with an empty acceptance list.
  auto parsed = rezdev("v2 parse prd s1 docs/prd/s1.md", "---\ntitle: T\nlevel: 2\nstatus: d\ncreatedAt: c\nrank: a0\n---\nText\n");
  ASSERT_EQ(parsed.code, 0) << parsed.err;
  auto v = json::parse(parsed.out);
  ASSERT_TRUE(v);
  auto rendered = rezdev("v2 render prd", parsed.out);
  ASSERT_EQ(rendered.code, 0) << rendered.err;
  EXPECT_EQ(*json::parse(rendered.out),
            json::Value("---\nid: s1\ntitle: T\nlevel: 2\nstatus: d\nacceptance: []\nrank: a0\ncreatedAt: c\n---\nText\n"));
  auto open = rezdev("v2 parse prd s1 docs/prd/s1.md", "---\nid: s1\ntitle: x\n");
  EXPECT_EQ(open.code, 1);
  EXPECT_EQ(open.err, "docs/prd/s1.md does not parse (line 4: the front matter is not closed by a `---` line) — fix the "
                      "file; until then REZ shows its last good version, if it has one\n");
}
