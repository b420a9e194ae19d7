// The feature set planned as feature-tree nodes.
#include "planning/feature_scan/scan_tree.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"

namespace rez::passes {
namespace {

// Follows one small answer from areas to planned nodes: each parent stands directly before what
// hangs under it, and the last row shows a second area whose name reduces to the same key as the
// first, "billing!" to "ua:area:billing", yet keeps a node of its own.
TEST(FeatureTreePlan, KeysParentsAndResolvedFiles) {
  const auto areas = json::parse(R"([
    {"name":"Billing","summary":"Money.","features":[
      {"name":"Invoices","summary":"Bills.","files":["file:web/src/a.ts","file:other/b.ts","file:web/../x.ts","c.ts"],
       "capabilities":[{"name":"Send Invoice","summary":"Sends.","files":["file:web/jobs/send.ts"]}]}]},
    {"name":"billing!","summary":"Again."}])");
  ASSERT_TRUE(areas);
  // Only paths under "web/" belong to the project, so "web/src/a.ts" becomes "src/a.ts" and
  // "other/b.ts" has no answer. This lambda would turn "web/../x.ts" into "../x.ts", so its
  // absence from the wanted files shows that the planner itself drops a path that climbs out.
  const MemberResolver resolver = [](std::string_view p) -> std::optional<std::string> {
    if (p.starts_with("web/")) return std::string(p.substr(4));
    return std::nullopt;
  };
  const auto plan = plan_feature_tree("shop", *areas, resolver);
  struct Want {
    const char* key;
    const char* title;
    std::optional<std::string> parent;
    const char* kind;
    std::vector<std::string> files;
  } want[] = {
      {"ua:product", "shop", std::nullopt, "product", {}},
      {"ua:area:billing", "Billing", "ua:product", "area", {}},
      {"ua:feature:billing/invoices", "Invoices", "ua:area:billing", "feature", {"src/a.ts"}},
      {"ua:capability:billing/invoices/send-invoice", "Send Invoice", "ua:feature:billing/invoices", "capability",
       {"jobs/send.ts"}},
      {"ua:area:billing", "billing!", "ua:product", "area", {}},
  };
  // Stops the test on a wrong count, since the loop indexes `want` by the plan's size.
  ASSERT_EQ(plan.size(), std::size(want));
  for (std::size_t i = 0; i < plan.size(); ++i) {
    EXPECT_EQ(plan[i].key, want[i].key) << i;
    EXPECT_EQ(plan[i].title, want[i].title) << i;
    EXPECT_EQ(plan[i].parent_key, want[i].parent) << i;
    EXPECT_EQ(plan[i].kind, want[i].kind) << i;
    EXPECT_EQ(plan[i].files, want[i].files) << i;
  }
  EXPECT_EQ(plan[0].summary, "The feature set of shop, from its code.");
  EXPECT_TRUE(plan[0].map_node_id.empty());
  // One key, two map nodes: the later node stands for both.
  EXPECT_EQ(plan[1].map_node_id, "feature:billing~2");
  EXPECT_EQ(plan[4].map_node_id, "feature:billing~2");
  EXPECT_EQ(plan[2].map_node_id, "feature:billing/invoices");
}

}  // namespace
}  // namespace rez::passes
