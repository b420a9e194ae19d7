#include <gtest/gtest.h>

#include "ui/mdx_check/check.hpp"
#include "ui/mdx_check/syntax.hpp"

namespace rez::mdx_check {
namespace {
TEST(MdxSyntaxPass, ReadsAText) {
  std::vector<Problem> problems;
  MdxNode root = syntax_pass("# Fine\n", 20000, problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(root.kind, "root");
}
}  // namespace
}  // namespace rez::mdx_check
