// The TypeScript configuration reader on real files.
#include "kg/razud/ts_config.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace {

using namespace rez;

std::string paths_of_ts_config(const razud::TsPathConfig& c) {
  return c.paths ? json::write(json::Value(*c.paths)) : "<none>";
}

// The string values hold "//" and ",]" on purpose: both would be damaged if the clean-up did not
// step over quoted text.
TEST(TsConfig, CommentsAndTrailingCommasAreNotThereButStringsKeepThem) {
  rez::testing::TempDir repo;
  rez::testing::write_file(repo / "tsconfig.json", R"({
  // a line comment
  "compilerOptions": { /* block */ "baseUrl": "src", "paths": {"@/*": ["./x//y/*", "a,]"],}, },
})");
  auto c = razud::read_ts_config(repo.path(), "tsconfig.json");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->base_url, "src");
  EXPECT_EQ(paths_of_ts_config(*c), R"({"@/*":["./x//y/*","a,]"]})");
  EXPECT_EQ(c->paths_base, "src");
  rez::testing::write_file(repo / "bad.json", "{nope");
  // Text that does not parse and a file that does not exist give the same empty result.
  EXPECT_FALSE(razud::read_ts_config(repo.path(), "bad.json"));
  EXPECT_FALSE(razud::read_ts_config(repo.path(), "missing.json"));
}

TEST(TsConfig, InheritanceFillsOnlyWhatIsMissing) {
  rez::testing::TempDir repo;
  rez::testing::write_file(repo / "base.json", R"({"compilerOptions":{"baseUrl":".","paths":{"b/*":["b/*"]}}})");
  rez::testing::write_file(repo / "app/tsconfig.json", R"({"extends":"../base"})");
  auto only = razud::read_ts_config(repo.path(), "app/tsconfig.json");
  ASSERT_TRUE(only);
  // A baseUrl of "." at the top normalises to an empty string, which is a present value and
  // differs from having none.
  EXPECT_EQ(only->base_url, "");
  EXPECT_EQ(paths_of_ts_config(*only), R"({"b/*":["b/*"]})");
  EXPECT_EQ(only->paths_base, "");

  rez::testing::write_file(repo / "shared/tsconfig.json", R"({"compilerOptions":{"paths":{"s/*":["s/*"]}}})");
  rez::testing::write_file(repo / "web/tsconfig.json",
                           R"({"extends":"../shared/tsconfig.json","compilerOptions":{"baseUrl":"src"}})");
  auto own_base = razud::read_ts_config(repo.path(), "web/tsconfig.json");
  ASSERT_TRUE(own_base);
  EXPECT_EQ(own_base->base_url, "web/src");
  // The paths come from shared, but their base follows the extending file's own baseUrl, not the
  // folder they were written in.
  EXPECT_EQ(own_base->paths_base, "web/src");

  rez::testing::write_file(repo / "a.json", R"({"compilerOptions":{"paths":{"a":["a"]}}})");
  rez::testing::write_file(repo / "b.json", R"({"compilerOptions":{"paths":{"b":["b"]}}})");
  rez::testing::write_file(repo / "two.json", R"({"extends":["./a.json","./b.json","some-package/tsconfig"]})");
  // The entries are tried from the end: the package name is passed over, then b.json supplies
  // paths, and a.json is no longer needed.
  EXPECT_EQ(paths_of_ts_config(*razud::read_ts_config(repo.path(), "two.json")), R"({"b":["b"]})");
  rez::testing::write_file(repo / "pkg.json", R"({"extends":"@tsconfig/node18"})");
  // An extends that is not followed does not make the read fail; the result is a configuration
  // with nothing set.
  EXPECT_EQ(paths_of_ts_config(*razud::read_ts_config(repo.path(), "pkg.json")), "<none>");

  // Ten files in a chain: the last one's baseUrl is never reached.
  for (int i = 0; i < 10; ++i) {
    // Files c0 to c8 only point to the next one, without the ".json" ending, and c9 alone has a
    // baseUrl.
    const std::string body = i == 9 ? R"({"compilerOptions":{"baseUrl":"deep"}})"
                                    : "{\"extends\":\"./c" + std::to_string(i + 1) + "\"}";
    rez::testing::write_file(repo / ("c" + std::to_string(i) + ".json"), body);
  }
  // Counted from c0, c8 has depth 8 and its extends is left alone. Starting at c1 moves c9 itself
  // to depth 8, where it is still read.
  EXPECT_FALSE(razud::read_ts_config(repo.path(), "c0.json")->base_url);
  EXPECT_EQ(razud::read_ts_config(repo.path(), "c1.json")->base_url, "deep");
  rez::testing::write_file(repo / "climb.json", R"({"compilerOptions":{"baseUrl":"../../out"}})");
  // The outward baseUrl is dropped while the file itself still yields a configuration.
  EXPECT_FALSE(razud::read_ts_config(repo.path(), "climb.json")->base_url);
}

// The climbing cases differ by one step: from "web", "../x" lands at the top, and "../../x" has
// nothing left to remove. The last case shows that an empty path is the root, not a refusal.
TEST(TsConfig, RepositoryPaths) {
  struct Case {
    const char* folder;
    const char* rel;
    const char* out;  // "<none>" for nothing
  } cases[] = {{"", "a/./b", "a/b"},      {"web", "../x", "x"},      {"web", "../../x", "<none>"},
               {"", "a\\b", "a/b"},        {"", "/abs", "<none>"},    {"", "C:/x", "<none>"},
               {"a/b", "./c/../d", "a/b/d"}, {"", "", ""}};
  for (const auto& c : cases) {
    auto r = razud::join_normalized(c.folder, c.rel);
    EXPECT_EQ(r ? *r : std::string("<none>"), c.out) << c.folder << " + " << c.rel;
  }
}

}  // namespace
