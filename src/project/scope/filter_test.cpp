// The scope filter of folder walks.
#include "project/scope/filter.hpp"

#include <gtest/gtest.h>

namespace rez::scope {
namespace {

// Prefixes match whole path segments, not plain text, and an exclude wins over the include that
// contains it.
TEST(ScopeFilter, PrefixesAndPaths) {
  // Trimming, "./" and the end '/' make the first three includes the same "app", and "app/lib"
  // lies under it, so one entry stays.
  auto s = make_scope({"./app/", "app", " app ", "app/lib"}, {"app/vendor", "other/x"});
  EXPECT_EQ(s.include, std::vector<std::string>{"app"});
  EXPECT_EQ(s.exclude, std::vector<std::string>{"app/vendor"}) << "an exclude outside every include goes";
  EXPECT_TRUE(allows(s, "app/src"));
  EXPECT_TRUE(allows(s, "/app/src/"));
  EXPECT_FALSE(allows(s, "app/vendor/x"));
  EXPECT_FALSE(allows(s, "apple"));
  EXPECT_FALSE(allows(s, "")) << "the folder itself only without includes";
  EXPECT_TRUE(allows_native(s, "app\\src"));

  auto open = make_scope({}, {"kids"});
  EXPECT_TRUE(allows(open, ""));
  EXPECT_FALSE(allows(open, "kids/a"));
  EXPECT_TRUE(allows(open, "kidsroom"));
  EXPECT_TRUE(excludes(open, "kids"));
}

}  // namespace
}  // namespace rez::scope
