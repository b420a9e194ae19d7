// Razud's links step: import targets re-pointed to the files they name.
#include "kg/razud/links.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace {

using namespace rez;

// The table covers a bare path completed by an extension, a folder completed by its index file,
// and a JavaScript extension standing for its TypeScript counterpart, as "src/m.mjs" does for
// "src/m.mts". A path with no match must give no value, which value_or turns into "".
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
  // The stylesheet exists on disk but has no node in the wiring below, unlike the TypeScript
  // targets.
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
  // The whole list is compared in order, so edges must be changed in place. Left alone are a
  // missing file, a file importing itself ("./index" from src/lib/index.ts), the package react,
  // and "./util" on the edge whose relation is calls.
  EXPECT_EQ(targets, (std::vector<std::string>{"src/util.ts", "./missing", "./index", "src/util.ts", "src/ui/index.ts",
                                               "src/app.css", "react", "./util"}));
  // Four targets differ from the input while this counter expects 3, so it is not a plain count of
  // changed edges.
  EXPECT_EQ(counts.imports_resolved, 3u);
}

}  // namespace

namespace {

TEST(RazudLinks, ExportedValuesTestsAndNamedImports) {
  rez::testing::TempDir repo;
  // Only a and v should be added: c already has a node in the wiring, { x } is a pattern rather
  // than a name, and f is a function.
  rez::testing::write_file(repo / "src/m.ts", "export const a = 1, c = 2;\nexport let v;\nexport const { x } = o;\nexport function f() {}\n");
  // The alias b must not hide a, the second import of c must not add a second edge, and the
  // default import d names nothing to link.
  rez::testing::write_file(repo / "src/use.ts", "import { a as b, c } from './m';\nimport { c } from './m';\nimport d from './m';\n");
  rez::testing::write_file(repo / "src/a.test.ts",
                           "describe('outer', () => {\n  describe('inner', () => {\n    it('works', () => {});\n"
                           "    it('works', () => {}); it('works', () => {});\n  });\n  test(`t${1}`, () => {});\n});\n");
  auto w = razud::read_wiring("w.json", R"({"nodes":[
    {"id":"src/m.ts","name":"m.ts","kind":"file","path":"src/m.ts"},
    {"id":"src/m.ts#c","name":"c","kind":"constant","path":"src/m.ts","span":"L1-L1"},
    {"id":"src/use.ts","name":"use.ts","kind":"file","path":"src/use.ts"},
    {"id":"src/a.test.ts","name":"a.test.ts","kind":"file","path":"src/a.test.ts"}],"edges":[]})");
  ASSERT_TRUE(w);
  auto counts = razud::augment(repo.path(), *w);
  std::vector<std::string> added;
  for (const auto& n : w->nodes)
    if (n.from_links) added.push_back(n.id + " " + n.kind + " " + n.span + " " + n.owner.value_or("-"));
  // Files come in path order, so a.test.ts precedes m.ts, and symbols within a file follow the
  // source. A suite's owner is the chain above it, without its own title.
  EXPECT_EQ(added, (std::vector<std::string>{
                       "src/a.test.ts#outer suite L1-L7 -",
                       "src/a.test.ts#outer > inner suite L2-L5 outer",
                       "src/a.test.ts#outer > inner > works test L3-L3 outer > inner",
                       "src/a.test.ts#outer > inner > works#L4 test L4-L4 outer > inner",
                       "src/m.ts#a constant L1-L1 -",
                       "src/m.ts#v variable L2-L2 -",
                   }));
  EXPECT_EQ(counts.symbols_added, 6u);
  std::vector<std::string> imports;
  for (const auto& e : w->edges)
    if (e.relation == "imports") imports.push_back(e.source + " -> " + e.target);
  // The edge to c ends at the node that was in the wiring from the start, which shows that
  // existing symbols can be import targets too.
  EXPECT_EQ(imports, (std::vector<std::string>{"src/use.ts -> src/m.ts#a", "src/use.ts -> src/m.ts#c"}));
  EXPECT_EQ(counts.import_edges, 2u);
}

}  // namespace
