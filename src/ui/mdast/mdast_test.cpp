#include <gtest/gtest.h>

#include "ui/mdast/mdast.hpp"

namespace rez::mdast {
namespace {
TEST(MdastReader, ReadsAParagraph) {
  ParseResult r = parse("a *b*\n", Options::markdown());
  ASSERT_TRUE(r.ok());
}
}  // namespace
}  // namespace rez::mdast
