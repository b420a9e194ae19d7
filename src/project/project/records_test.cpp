/*
 * Checks a project document's JSON records and the numbering of its technology ids. The first test
 * registers the record types by name and runs them against a data file. The second reads one
 * document into p and compares the later results with it, so its ASSERT lines stop the test before
 * an empty result is dereferenced. The third runs a table of projects through take_technology_id.
 */
#include "v2/project_records/records.hpp"

#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"

namespace rez::project {
namespace {

TEST(ProjectRecords, Cases) {
  testing::RecordCases cases;
  cases.add<Project>("Project").add<Meta>("Meta").add<MetaOnly>("MetaOnly");
  cases.add<ApplicationMeta>("ApplicationMeta").add<AppSource>("AppSource").add<AgentUi>("AgentUi");
  cases.add<ScaffoldSpec>("ScaffoldSpec").add<TemplateRef>("TemplateRef").add<PlanRef>("PlanRef").add<Link>("Link");
  cases.add<Narration>("Narration").add<targets::App>("App").add<targets::TargetsFile>("TargetsFile");
  cases.add<targets::Local>("Local").add<targets::Scan>("Scan");
  cases.add<ProcessSpec>("ProcessSpec").add<CheckSpec>("CheckSpec").add<process::Edge>("Edge");
  cases.add<Branding>("Branding").add<Swatch>("Swatch").add<StyleGuide>("StyleGuide");
  cases.add<CollectionSpec>("CollectionSpec").add<FieldSpec>("FieldSpec").add<Hints>("Hints");
  // A lower bound, not an exact number, so the data file can grow without a change here.
  EXPECT_GT(cases.run("src/project/project/testdata/records.txt"), 5);
}

}  // namespace
}  // namespace rez::project

namespace rez::project {
namespace {

// The entry points: text and value reads agree, the pretty form indents by
// two spaces, and a full document survives a write and a read unchanged.
TEST(ProjectRecords, EntryPointsRoundTrip) {
  const std::string text = R"({"meta":{"id":"demo","title":"Demo","projectType":"coding","archived":true,
    "defaultShell":{"windows":"pwsh","linux":"zsh"},"look":"production-red","serviceChoices":{"db":{"mode":"local"}},
    "code":{"inside":true},"ai":{"tenantId":"t"},"application":{"enabled":true}},
    "steps":[{"id":"stp_1","title":"Intro","blocks":[{"id":"blk_1","type":"text","text":"hi"}]}],
    "ai":{"skills":["rez-api"],"mcp":["n8n","rez"]},"technologyNext":3})";
  auto p = read_project(text);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->meta.id, "demo");
  EXPECT_TRUE(p->meta.archived);
  ASSERT_TRUE(p->meta.code && p->meta.code->inside);
  EXPECT_TRUE(*p->meta.code->inside);
  ASSERT_TRUE(p->meta.default_shell);
  // The object form of defaultShell lands in the variant's second alternative, one entry per
  // system; std::get throws if another alternative is held.
  EXPECT_EQ(std::get<1>(*p->meta.default_shell).size(), 2u);

  const std::string pretty = project_to_pretty(*p);
  // rfind with position 0 can match only at the start, so this is a prefix test that pins the
  // indent and the key order.
  EXPECT_EQ(pretty.rfind("{\n  \"meta\": {\n    \"id\": \"demo\",", 0), 0u) << pretty;
  auto again = read_project(pretty);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *p);
  auto from_value = project_from_value(project_to_value(*p));
  ASSERT_TRUE(from_value) << from_value.error().message;
  EXPECT_EQ(*from_value, *p);
  EXPECT_EQ(project_to_compact(*again), project_to_compact(*p));

  auto meta = read_meta_only(text);
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ(*meta, p->meta);
  auto m2 = meta_from_value(meta_to_value(p->meta));
  ASSERT_TRUE(m2);
  EXPECT_EQ(*m2, p->meta);

  auto bad = read_project("{}");
  ASSERT_FALSE(bad);
  // Column 2 is the closing brace, where the object ends without the field.
  EXPECT_EQ(bad.error().message, "missing field `meta` at line 1 column 2");
  auto bad_meta = read_meta_only(R"({"meta":{"id":"a"}})");
  ASSERT_FALSE(bad_meta);
  // Here column 18 is the brace that closes the inner meta object, not the outer one.
  EXPECT_EQ(bad_meta.error().message, "missing field `title` at line 1 column 18");
}

}  // namespace
}  // namespace rez::project

namespace rez::project {
namespace {

TEST(ProjectRecords, TechnologyIdsContinueFromTheCounterOrTheHighestId) {
  struct Case {
    std::optional<std::uint64_t> next;
    std::vector<std::string> ids;
    std::string want;
  };
  // The counter holds the last number used, so 20 gives 021 even though the highest id is 003.
  // Three digits are a minimum: 999 goes on to 1000. In the last row only "tech_+41" counts; the
  // empty number, the one too large for 64 bits and the other prefix are passed over.
  const Case cases[] = {
      {std::nullopt, {}, "tech_001"},
      {15, {"tech_001", "tech_015"}, "tech_016"},
      {std::nullopt, {"tech_007", "tech_x"}, "tech_008"},
      {20, {"tech_003"}, "tech_021"},
      {999, {}, "tech_1000"},
      {std::nullopt, {"tech_+41", "tech_", "tech_99999999999999999999", "other_90"}, "tech_042"},
  };
  for (const auto& c : cases) {
    Project p;
    p.technology_next = c.next;
    for (const auto& id : c.ids) p.technology.push_back(TechChoice{.id = id, .layer = "l", .choice = "c"});
    EXPECT_EQ(take_technology_id(p), c.want);
    // substr(5) drops "tech_", and stoull reads base 10, so "042" is 42.
    EXPECT_EQ(p.technology_next, std::stoull(c.want.substr(5)));  // the number used is kept
  }
}

}  // namespace
}  // namespace rez::project
