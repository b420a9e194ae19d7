// The project floor's MDX check as the composition fills it: the real
// checker's problems with their fixes, and the document kinds the gate
// knows held to the contract's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/control_plane/control_plane.hpp"
#include "project/mdx_gate/gate.hpp"
#include "project/mdx_hook/mdx_hook.hpp"
#include "ui/mdx_check/contract.hpp"

namespace rez {
namespace {

TEST(ControlPlaneMdxCheck, TheGatesDocumentKindsAreTheContracts) {
  std::vector<std::string> gate(std::begin(mdx_gate::kDocumentKinds), std::end(mdx_gate::kDocumentKinds));
  EXPECT_EQ(gate, mdx_check::contract().frontmatter_kinds);
}

TEST(ControlPlaneMdxCheck, TheSlotHoldsTheRealChecker) {
  control_plane::install_mdx_check();
  ASSERT_TRUE(mdx_hook::has_checker());
  const mdx_hook::Report r = mdx_hook::check_text("<Calout />\n");
  ASSERT_EQ(r.problems.size(), 1u);
  const mdx_hook::Problem& p = r.problems[0];
  EXPECT_EQ(p.line, 1u);
  EXPECT_EQ(p.col, 1u);
  EXPECT_EQ(p.rule, "unknown-component");
  EXPECT_EQ(p.message, "unknown component `Calout`, did you mean `Callout`?");
  EXPECT_EQ(p.fix, "write `Callout`");
  EXPECT_TRUE(mdx_hook::check_text("# Fine\n\n<Callout type=\"tip\">ok</Callout>\n").problems.empty());
  // The gate hands the real problems on, the fix among them.
  const mdx_gate::CheckOutcome o = mdx_gate::check_text("a < b\n");
  ASSERT_TRUE(o.checked) << o.reason;
  ASSERT_EQ(o.problems.size(), 1u);
  EXPECT_EQ(o.problems[0].find("rule")->as_string(), "escape-lt");
  EXPECT_EQ(o.problems[0].find("fix")->as_string(), "write \\< for a literal <");
  mdx_hook::set_checker(nullptr);
}

}  // namespace
}  // namespace rez
