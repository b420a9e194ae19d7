/*
 * Checks how folder entries are normalised and merged, and which paths pass a scope whose excluded
 * folder lies inside its included one.
 */
#include "kg/kg_scope/kg_scope.hpp"

#include <gtest/gtest.h>

namespace rez::kg_scope {
namespace {

TEST(KgScopeNormalize, EntriesAndLists) {
  EXPECT_EQ(normalize_entry(" ./src/ "), "src");
  EXPECT_EQ(normalize_entry("./././a"), "a");
  EXPECT_EQ(normalize_entry("/"), "");
  EXPECT_EQ(normalize_entry("./"), "");
  EXPECT_EQ(normalize_entry("src\\lib"), "src/lib");
  // The empty text and "/" drop out, both spellings of src merge, and src/lib falls away because
  // src covers it; src-old is a sibling and stays.
  auto s = make({" ./src/ ", "src", "src\\lib", "", "docs", "/", "src-old"}, {});
  EXPECT_EQ(s.include, (std::vector<std::string>{"docs", "src", "src-old"}));
}

TEST(KgScopeMatch, AllowsAndExcludes) {
  auto s = make({"app"}, {"app/admin"});
  struct Case {
    const char* path;
    bool allowed;
  } cases[] = {{"app/x.ts", true},          {"app/admin/y.ts", false}, {"app/adminer/z.ts", true},
               {"lib/a.ts", false},         {"app", true},             {"/app/x.ts/", true},
               {"app\\admin\\y.ts", false}, {"application/a", false}};
  for (const auto& c : cases) EXPECT_EQ(allows(s, c.path), c.allowed) << c.path;
  EXPECT_TRUE(allows(make({}, {}), "anything/at/all"));
  EXPECT_TRUE(excludes(s, "app/admin"));
  EXPECT_TRUE(excludes(s, "/app/admin/sub/"));
  EXPECT_FALSE(excludes(s, "app"));
}

}  // namespace
}  // namespace rez::kg_scope
