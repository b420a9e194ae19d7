#include "governance/toolsets/toolsets.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::toolsets {
namespace {

TEST(ToolSetRecords, Cases) {
  testing::RecordCases cases;
  cases.add<ToolSetsDoc>("ToolSetsDoc").add<ToolSetEntry>("ToolSetEntry");
  EXPECT_GE(cases.run("src/governance/toolsets/testdata/records.txt"), 9);
}

// The built-in catalogue reads whole: 51 sets, "core" first and "sync"
// last, each id once; a catalogue that does not read gives no ids.
TEST(ToolSetCatalogue, TheBuiltInDocumentReadsAndABrokenOneGivesNoIds) {
  const auto ids = parse_builtin_catalogue();
  ASSERT_EQ(ids.size(), 51u);
  EXPECT_EQ(ids.front(), "core");
  EXPECT_EQ(ids.back(), "sync");
  EXPECT_EQ(sorted_unique(ids).size(), ids.size());
  EXPECT_TRUE(is_known("knowledge-edit"));
  EXPECT_FALSE(is_known("Core"));
  EXPECT_FALSE(is_known(""));
  for (const char* broken : {"", "{", "{}", R"({"sets":[{"id":"core"},{"label":"x"}]})", R"({"sets":{"id":"core"}})"})
    EXPECT_TRUE(catalogue_ids(broken).empty()) << broken;
  EXPECT_EQ(catalogue_ids(R"({"sets":[{"id":"b"},{"id":"a"}]})"), (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace rez::toolsets
