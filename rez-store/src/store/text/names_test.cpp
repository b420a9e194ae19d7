/*
 * Checks names.hpp through tables of inputs and expected answers, covering ids, relative paths,
 * file names, store paths, dates and random ids. The tests share no data and can run in any order.
 * Store paths are compared as values, so none of the named directories has to exist. The month
 * test needs a known current time and puts a manual clock in place for it, while the random id
 * test can check only form and distinctness.
 */
#include "store/text/names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock/clock.hpp"

namespace rez::store {
namespace {

// Counter ids: "<prefix>_" then decimal digits (one "+" allowed) within 64
// bits; anything else is no counter of the prefix.
TEST(Names, CounterIdsAndTheNextOne) {
  // 18446744073709551615 is the largest 64-bit number, so the row with one more must give none
  // rather than wrap round to 0. "rung_1" begins with the letters of "run" but lacks the '_' right
  // after them, so a bare starts-with test on the prefix would not be enough.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"run_001", 1},
      {"run_+7", 7},
      {"run_18446744073709551615", UINT64_MAX},
      {"run_18446744073709551616", std::nullopt},
      {"run_", std::nullopt},
      {"run_+", std::nullopt},
      {"run_-", std::nullopt},
      {"run_-1", std::nullopt},
      {"run_x", std::nullopt},
      {"run_1a", std::nullopt},
      {"run1", std::nullopt},
      {"rung_1", std::nullopt},
      {"other_1", std::nullopt},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(counter_number("run", id), want) << id;
  // Two of these four ids carry no number and are skipped, so the highest is 7 and not the count
  // 4; the next id is 8, padded to "008".
  const std::vector<std::string> ids{"run_001", "run_007", "run_x", "run_"};
  EXPECT_EQ(highest_counter("run", ids), 7u);
  EXPECT_EQ(next_counter_id("run", ids), "run_008");
  EXPECT_EQ(next_counter_id("run", std::vector<std::string>{}), "run_001");
  // Three digits are a minimum width and not a limit. As text "run_1000" sorts before "run_999",
  // so code that needs the newest counter must compare numbers.
  EXPECT_EQ(next_counter_id("run", std::vector<std::string>{"run_999"}), "run_1000");
  EXPECT_EQ(counter_id("scope", 1), "scope_001");
  EXPECT_EQ(counter_id("edge", 1000), "edge_1000");
}

TEST(Names, SlugsAndIds) {
  // The two rules differ in both directions. Reserved words fail only as slugs, while a leading
  // '-' or a device name fails only as an id. The device name must fill the whole part before the
  // first '_': "con_1" and "nul_" fail, "console" and "com10" pass. The runs of 'a' sit on each
  // side of the limits, 64 for slugs and 96 for ids.
  struct Case {
    std::string text;
    bool slug;
    bool id;
  } cases[] = {
      {"my-app_2", true, true},
      {"workspaces", true, true},
      {"task_k3x9m2q7ab", true, true},
      {"console", true, true},
      {"com10", true, true},
      {"My-App", false, false},
      {"", false, false},
      {"caf\xC3\xA9", false, false},
      {"workspace", false, true},
      {"session", false, true},
      {"rez", false, true},
      {"-x", true, false},
      {"con", true, false},
      {"con_1", true, false},
      {"lpt9_a", true, false},
      {"com0", true, false},
      {"nul_", true, false},
      {"a.b", false, false},
      {"a b", false, false},
      {std::string(64, 'a'), true, true},
      {std::string(65, 'a'), false, true},
      {std::string(96, 'a'), false, true},
      {std::string(97, 'a'), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_slug(c.text), c.slug) << "slug " << c.text;
    EXPECT_EQ(is_valid_id(c.text), c.id) << "id " << c.text;
  }
}

TEST(Names, SafeRelativePaths) {
  // Near misses that must stay allowed: ".gitignore" and ".gitx" merely begin like the refused
  // ".git", and COM10 is longer than a device name. "com0" is accepted here although the id rule
  // refuses it.
  for (const char* ok : {"docs/prd/intro.md", "x/com0.md", "x/console", "a", "a/b/c.json", "x/COM10", ".gitignore",
                         ".gitx/a"}) {
    EXPECT_TRUE(is_safe_rel_path(ok)) << ok;
  }
  // One row or more per reason: absolute, backslash, colon, empty component, dot components,
  // ".git" in any case, device names in any case and with an extension, a trailing dot or space,
  // the staging marker, and the empty path.
  for (std::string bad : {"/abs", "a\\b", "c:x", "a//b", "a/", "./a", "a/../b", ".GIT/config", "x/.Git", "x/nul.txt",
                          "x/Com1", "x/lpt9.md", "x/AUX", "x/file.", "x/name ", "tasks/t.tmp.1.md", ""}) {
    EXPECT_FALSE(is_safe_rel_path(bad)) << bad;
  }
  // The length is passed explicitly because a plain literal would end at the NUL and test just
  // "a", which is an accepted path.
  EXPECT_FALSE(is_safe_rel_path(std::string("a\0b", 3)));
  EXPECT_TRUE(is_safe_rel_path(std::string(240, 'a')));
  EXPECT_FALSE(is_safe_rel_path(std::string(241, 'a')));
}

TEST(Names, RecordFileNames) {
  using layout::parse_record_file_name;
  using layout::RecordFileName;
  EXPECT_EQ(parse_record_file_name("task_1.md"), (RecordFileName{"task_1", "md"}));
  EXPECT_EQ(parse_record_file_name("a.mdx"), (RecordFileName{"a", "mdx"}));
  // The extension is matched in lower case only, "amd" has the letters but no dot, and "a.b.md"
  // fails because its id would be "a.b". "con.md" shows that the id rule applies to what stands
  // before the extension.
  for (const char* bad : {"task_1.MD", ".md", "a .md", "a.b.md", "amd", "con.md", "a.txt"}) {
    EXPECT_FALSE(parse_record_file_name(bad).has_value()) << bad;
  }
  EXPECT_TRUE(layout::is_record_file("x.mdx"));
  EXPECT_FALSE(layout::is_record_file("x.json"));
  EXPECT_TRUE(layout::is_graph_scope("@machine"));
  EXPECT_TRUE(layout::is_graph_scope("my-app"));
  EXPECT_FALSE(layout::is_graph_scope("@other"));
}

TEST(Names, LayoutPaths) {
  const std::filesystem::path root = "/p";
  const std::string digest(64, 'a');
  EXPECT_EQ(layout::blob_path(root, digest), std::filesystem::path("/p/.rez/blobs/aa/" + digest));
  // The last value is 3 + 61 = 64 characters long, so a length check alone would let it through
  // and its ".." would become part of the path. It has to be refused for its characters.
  for (std::string bad : {std::string(64, 'A'), std::string(63, 'a'), std::string("../") + std::string(61, 'a')}) {
    EXPECT_EQ(layout::blob_path(root, bad), std::filesystem::path("/p/.rez/blobs/invalid/not-a-sha256")) << bad;
  }
  EXPECT_EQ(layout::index_dir(root, "app"), std::filesystem::path("/p/.rez/index/app"));
  EXPECT_EQ(layout::records_dir("/p/app", "notes"), std::filesystem::path("/p/app/records/notes"));
  EXPECT_EQ(layout::machine_json_path("/p/app"), std::filesystem::path("/p/app/.local/machine.json"));
  EXPECT_EQ(layout::task_path("/p/app", "task_1", "mdx"), std::filesystem::path("/p/app/tasks/task_1.mdx"));
  EXPECT_EQ(layout::changelog_path("/p/app", "2026-10"), std::filesystem::path("/p/app/log/changelog-2026-10.jsonl"));
  EXPECT_EQ(not_a_collection_id("A"), "'A' is not a collection id");
}

TEST(Names, MonthKeyAndCivilDates) {
  // month_key takes no clock argument, so the fallback results below depend on this object
  // supplying the current time.
  rez::clock::ManualClock clock(1'709'164'800'000);  // 2024-02-29T00:00:00Z
  EXPECT_EQ(layout::month_key("2026-10-22T09:14:31Z"), "2026-10");
  EXPECT_EQ(layout::month_key("26-10-22"), "2024-02");
  EXPECT_EQ(layout::month_key(""), "2024-02");
  // One millisecond earlier is still 28 February, so the month stays the same; the later setting
  // is a full day of 86,400,000 ms after the start and lands in March because 2024 is a leap year.
  clock.set(1'709'164'800'000 - 1);
  EXPECT_EQ(layout::month_key("x"), "2024-02");
  clock.set(1'709'251'200'000);  // 2024-03-01
  EXPECT_EQ(layout::month_key("x"), "2024-03");

  using layout::CivilDate;
  EXPECT_EQ(layout::civil_from_days(0), (CivilDate{1970, 1, 1}));
  EXPECT_EQ(layout::civil_from_days(-1), (CivilDate{1969, 12, 31}));
  // 19782 days of 86,400,000 ms make 1,709,164,800,000, the same leap day the clock started on.
  // The year 2000 case checks that a century divisible by 400 keeps its 29 February.
  EXPECT_EQ(layout::civil_from_days(19782), (CivilDate{2024, 2, 29}));
  EXPECT_EQ(layout::civil_from_days(11016), (CivilDate{2000, 2, 29}));
  EXPECT_EQ(layout::civil_from_days(-719468), (CivilDate{0, 3, 1}));
}

TEST(Names, NewIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_id("task");
    // Four letters of "task", the '_' and ten random characters make 15.
    ASSERT_EQ(id.size(), 15u);
    ASSERT_TRUE(id.starts_with("task_"));
    for (char c : id.substr(5)) ASSERT_NE(std::string_view("0123456789abcdefghjkmnpqrstvwxyz").find(c), std::string::npos);
    ASSERT_TRUE(is_valid_id(id));
    seen.insert(id);
  }
  // With 2^50 possible endings, two equal ids among 200 are so unlikely that a repeat points to a
  // broken random source, not to chance.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace rez::store
