// The project floor's MDX gate against the check it stands in for: the
// document kinds the gate knows held to the contract's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project/mdx_gate/gate.hpp"
#include "ui/mdx_check/contract.hpp"

namespace rez {
namespace {

TEST(ControlPlaneMdxCheck, TheGatesDocumentKindsAreTheContracts) {
  std::vector<std::string> gate(std::begin(mdx_gate::kDocumentKinds), std::end(mdx_gate::kDocumentKinds));
  EXPECT_EQ(gate, mdx_check::contract().frontmatter_kinds);
}

}  // namespace
}  // namespace rez
