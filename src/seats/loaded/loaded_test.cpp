// Loaded-set reports on a real folder: the checks and cleaning of a store,
// pruning to the newest, and a report's entries matched to catalogue items.
#include "seats/loaded/loaded.hpp"

#include <gtest/gtest.h>

#include "seats/loaded/view.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/record_cases.hpp"
#include "base/testing/testing.hpp"

namespace rez::loaded {
namespace {

// A report's records: nothing of a report required, its optional keys left
// out where an array ends.
TEST(LoadedStore, ReportRecords) {
  testing::RecordCases cases;
  cases.add<Report>("Report").add<Entry>("Entry").add<Window>("Window").add<Context>("Context");
  // At least 12 cases must have run, so a data file that lost its cases fails the test too.
  EXPECT_GE(cases.run("src/seats/loaded/testdata/records.txt"), 12);
}

TEST(LoadedStore, ChecksCleaningAndPruning) {
  testing::TempDir dir;
  for (const char* bad : {"", "a.b", "a/b", "a b"})
    EXPECT_EQ(write_report(dir.path(), bad, {}).error().message, "'" + std::string(bad) + "' is not a session id");
  EXPECT_FALSE(write_report(dir.path(), std::string(65, 'a'), {}));

  Report r;
  r.at = "1999-01-01T00:00:00Z";
  // The first name cleans to nothing and is dropped, the 301 letters are cut to 300, and the
  // control byte goes from the source, leaving "user". Two skills remain, so the long name moves
  // to index 0.
  r.skills = {{"\n"}, {std::string(301, 'x')}, {"s1", std::string("u\x01ser")}};
  // m2 reports no tools, so mcpTools is the 4 of m1 alone.
  r.mcp = {{"m1", {}, {}, 4u, {}}, {"m2"}};
  // Percents outside 0 to 100 are pulled to the nearer end: -5 reads back as 0, 250 as 100.
  r.rate_limits = RateLimits{Window{-5}, Window{250}};
  auto ok = write_report(dir.path(), "s-1", r);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(json::write(*ok->find("counts")),
            R"({"skills":2,"agents":0,"mcp":2,"mcpTools":4,"memory":0,"plugins":0,"hooks":null})");
  auto back = read_report(dir.path(), "s-1");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_NE(back->at, "1999-01-01T00:00:00Z");
  EXPECT_EQ(back->skills[0].name.size(), 300u);
  EXPECT_EQ(back->skills[1].source, "user");
  EXPECT_EQ(back->rate_limits->five_hour->percent, 0);
  EXPECT_EQ(back->rate_limits->week->percent, 100);
  EXPECT_EQ(read_report(dir.path(), "s9").error().message, "no such loaded set: session 's9' has not reported one");

  Report big;
  // One entry over kMaxEntries is refused before the folder is touched.
  big.skills.resize(2001, Entry{"s"});
  EXPECT_EQ(write_report(dir.path(), "s-1", big).error().message, "at most 2000 entries per group");
  EXPECT_EQ(read_report(dir.path(), "s-1")->skills.size(), 2u) << "the earlier file stays";

  // With s-1 that makes 206 reports stored, of which the pruning after each store leaves 200.
  for (int i = 0; i < 205; ++i) ASSERT_TRUE(write_report(dir.path(), "n" + std::to_string(i), {}));
  testing::write_file(dir / ".hidden.json", "{}");
  EXPECT_EQ(list_reports(dir.path()).size(), kKeptReports);
  EXPECT_TRUE(std::filesystem::exists(dir / ".hidden.json"));
  EXPECT_EQ(list_sessions(dir.path()).size(), kKeptReports);
}

TEST(LoadedView, EntriesFindTheirItems) {
  using catalog::item_new;
  // Three claude skills share the name r and differ in source, so it takes the plugin or source of
  // an entry to tell them apart.
  std::vector<catalog::CatalogItem> items = {
      item_new("claude", "skill", "user", "global", "r"),
      item_new("claude", "skill", "plugin", "global", "r"),
      item_new("claude", "skill", "rez-materialized", "project", "r"),
      item_new("claude", "mcp", "user", "global", "Team Notes 2.0"),
      item_new("codex", "mcp", "user", "global", "only-codex"),
  };
  catalog::item_set_detail(items[1], "plugin", json::Value("P"));
  items[3].tokens = 99;
  for (std::size_t i = 0; i < items.size(); ++i) items[i].id = "i" + std::to_string(i);
  // "P:r" splits into plugin P and bare name r, and the plugin detail picks i1. projectSettings
  // maps to project, which also accepts rez-materialized, hence i2. An unknown source gives the
  // first candidate, i0.
  EXPECT_EQ(match_item(items, "skill", Entry{"P:r"})->id, "i1");
  EXPECT_EQ(match_item(items, "skill", Entry{"r", std::string("projectSettings")})->id, "i2");
  EXPECT_EQ(match_item(items, "skill", Entry{"r", std::string("elsewhere")})->id, "i0");

  Report r;
  // Three ways to a token count: the matched item's 99, 4 tools times 9 as 36 because a codex item
  // is not considered, and the reported 10.
  r.mcp = {{"Team_Notes_2_0"}, {"only-codex", {}, {}, 4u, {}}, {"x", {}, {}, 4u, 10u}};
  r.skills = {{"nope"}};
  auto v = view(r, items);
  EXPECT_EQ(json::write(*v.find("loaded")),
            R"([{"kind":"skill","name":"nope","source":null,"plugin":null,"tools":null,"tokens":null,"catalogId":null},)"
            R"({"kind":"mcp","name":"Team_Notes_2_0","source":null,"plugin":null,"tools":null,"tokens":99,"catalogId":"i3"},)"
            R"({"kind":"mcp","name":"only-codex","source":null,"plugin":null,"tools":4,"tokens":36,"catalogId":null},)"
            R"({"kind":"mcp","name":"x","source":null,"plugin":null,"tools":4,"tokens":10,"catalogId":null}])");
  EXPECT_EQ(*v.find("notInCatalogue"), json::Value(3u));
  // 99 + 36 + 10; the skill without a match or a count adds nothing.
  EXPECT_EQ(*v.find("estimatedTokens"), json::Value(145u));
}

}  // namespace
}  // namespace rez::loaded
