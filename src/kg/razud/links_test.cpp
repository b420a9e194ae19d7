// Razud's links step: import targets re-pointed to the files they name.
#include "kg/razud/links.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace {

using namespace rez;

TEST(RazudLinks, ProbingAModulePath) {
  const std::set<std::string> known{"src/util.ts", "src/lib/index.ts", "src/c.tsx", "src/m.mts"};
  struct Case {
    const char* module;
    const char* out;  // "" for nothing
  } cases[] = {{"src/util", "src/util.ts"}, {"src/util.js", "src/util.ts"}, {"src/lib", "src/lib/index.ts"},
               {"src/c.jsx", "src/c.tsx"},   {"src/m.mjs", "src/m.mts"},     {"src/none", ""}};
  for (const auto& c : cases) EXPECT_EQ(razud::probe_module_file(c.module, known).value_or(""), c.out) << c.module;
}

TEST(RazudLinks, RelativeAliasedAndStylesheetTargets) {
  rez::testing::TempDir repo;
  rez::testing::write_file(repo / "tsconfig.json",
                           R"({"compilerOptions":{"baseUrl":".","paths":{"@/*":["src/*"],"@ui":["src/ui/index.ts"]}}})");
  rez::testing::write_file(repo / "src/app.css", "");
  auto w = razud::read_wiring("w.json", R"({"nodes":[
    {"id":"src/a.ts","name":"a.ts","kind":"file","path":"src/a.ts"},
    {"id":"src/util.ts","name":"util.ts","kind":"file","path":"src/util.ts"},
    {"id":"src/lib/index.ts","name":"index.ts","kind":"file","path":"src/lib/index.ts"},
    {"id":"src/ui/index.ts","name":"index.ts","kind":"file","path":"src/ui/index.ts"}],
    "edges":[
    {"source":"src/a.ts#Foo","target":"./util","relation":"imports"},
    {"source":"src/a.ts","target":"./missing","relation":"imports"},
    {"source":"src/lib/index.ts","target":"./index","relation":"imports"},
    {"source":"src/a.ts","target":"@/util","relation":"imports"},
    {"source":"src/a.ts","target":"@ui","relation":"imports"},
    {"source":"src/a.ts","target":"@/app.css","relation":"imports"},
    {"source":"src/a.ts","target":"react","relation":"imports"},
    {"source":"src/a.ts","target":"./util","relation":"calls"}]})");
  ASSERT_TRUE(w);
  auto counts = razud::augment(repo.path(), *w);
  std::vector<std::string> targets;
  for (const auto& e : w->edges) targets.push_back(e.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"src/util.ts", "./missing", "./index", "src/util.ts", "src/ui/index.ts",
                                               "src/app.css", "react", "./util"}));
  EXPECT_EQ(counts.imports_resolved, 3u);
}

}  // namespace
