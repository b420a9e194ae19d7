/*
 * Exercises `check_story_file` in detail: the problems it reports with their lines, the ways a
 * meta can be written, which exports become stories, the include and exclude filters, and the
 * names, ids, args and source text of each story. Tests of good input go through `checked_ok`,
 * which unwraps the result, and compare export names in file order through `exports`. The problem
 * table calls the check directly, as it needs the error.
 */
#include "ui/component_harness/stories.hpp"

#include <gtest/gtest.h>

namespace rez::component_harness {
namespace {

std::vector<std::string> exports(const StoriesFile& f) {
  std::vector<std::string> out;
  for (const auto& s : f.stories) out.push_back(s.export_name);
  return out;
}

// Uses EXPECT, not ASSERT, because gtest's ASSERT macros need a function that returns void. After
// a failure it hands back an empty StoriesFile, so callers that index the stories use `at` or
// check the size first.
StoriesFile checked_ok(const std::string& src, std::optional<std::string> fallback = std::nullopt) {
  auto r = check_story_file("x.stories.tsx", src, fallback);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : StoriesFile{};
}

TEST(StoriesCheck, ProblemsOfTheMetaAndTheStories) {
  struct Case {
    const char* source;
    const char* message;
    int line;
  };
  const Case cases[] = {
      {"const x = 1;", "the file has no default export (the meta: `export default { title: … }`)", 1},
      {"\n\nexport default {\n component: Button };", "the meta has no literal `title` (a library's stories are titled `<set>/<Name>`)", 3},
      {"export default { title: '   ' };", "the meta has no literal `title` (a library's stories are titled `<set>/<Name>`)", 1},
      {"export default {\ntitle: `x` };", "the meta has no literal `title` (a library's stories are titled `<set>/<Name>`)", 1},
      {"\nexport default { title: '!!!' };", "the title '!!!' must include a letter or a digit", 2},
      {"const meta = make({ title: 'a/B' });\nexport default meta;", "the default export 'meta' is not an object literal", 1},
      {"export default meta;", "the default export 'meta' is not declared in this file", 1},
      {"export default defineMeta({ title: 'a/B' });", "the default export 'defineMeta' is not declared in this file", 1},
      {"export default [1];", "the default export is not an object literal", 1},
      {"export default { title: 'a/B' };\nexport const _ = {};",
       "story '_': the name '' must include a letter or a digit", 1},
      {"export default { title: 'a/B' };\nconst s = 'open", "a string is not closed", 2},
  };
  for (const auto& c : cases) {
    auto r = check_story_file("p.stories.tsx", c.source, std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.source;
    EXPECT_EQ(r.error().message, c.message) << c.source;
    EXPECT_EQ(r.error().line, c.line) << c.source;
    EXPECT_EQ(r.error().path, "p.stories.tsx");
  }
  // With a fallback title the file without its own title passes.
  EXPECT_EQ(checked_ok("export default { component: Button };", "project/Button").title, "project/Button");
}

TEST(StoriesCheck, MetaFormsAndWhatTheyCarry) {
  // A type annotation and a `satisfies` suffix may both surround the object, and a dotted
  // component such as `Icons.Check` is kept as its source text.
  auto typed = checked_ok(
      "import type { Meta } from '@storybook/react';\n"
      "const meta: Meta<typeof Button> = { title: 'ui/Button', component: Icons.Check, args: { size: 2 },\n"
      "  argTypes: { size: { control: 'number' } } } satisfies Meta<typeof Button>;\n"
      "export default meta;\n"
      "export const Primary = {};\n");
  EXPECT_EQ(typed.title, "ui/Button");
  EXPECT_EQ(typed.component, "Icons.Check");
  ASSERT_EQ(typed.args.size(), 1u);
  EXPECT_EQ(typed.args[0].key, "size");
  ASSERT_EQ(typed.arg_types.size(), 1u);
  EXPECT_EQ(typed.stories.at(0).id, "ui-button--primary");

  auto satisfies = checked_ok("export default { title: 'web/Card', component: () => null } satisfies Meta;");
  EXPECT_EQ(satisfies.title, "web/Card");
  // An arrow function has no name to record, so `component` stays empty while the file still
  // passes.
  EXPECT_FALSE(satisfies.component.has_value());
}

TEST(StoriesCheck, WhichExportsAreStories) {
  const std::string meta = "export default { title: 'ui/Button' };\n";
  // Names re-exported from another module give no stories. A local export list does, under the
  // outer name: `Secondary as Other` is listed as `Other`, and `Primary as default` is no story.
  EXPECT_TRUE(checked_ok(meta + "export { Primary, Secondary as Other } from './b';").stories.empty());
  EXPECT_EQ(exports(checked_ok(meta + "const Primary = {}; const Secondary = {};\nexport { Primary, Secondary as Other };")),
            (std::vector<std::string>{"Primary", "Other"}));
  EXPECT_TRUE(checked_ok(meta + "const Primary = {};\nexport { Primary as default };").stories.empty());
  // A repeated export is listed once, while `__namedExportsOrder`, the type and the async function
  // are left out. Plain functions, generators and classes count.
  EXPECT_EQ(exports(checked_ok(meta + "export const Primary = {};\nexport const Primary = {};\n"
                              "export const __namedExportsOrder = ['Primary'];\n"
                              "export function Plain() {}\nexport function* Gen() {}\nexport class Klass {}\n"
                              "export type T = {};\nexport async function A() {}")),
            (std::vector<std::string>{"Primary", "Plain", "Gen", "Klass"}));
}

TEST(StoriesCheck, IncludeAndExcludeFilters) {
  const std::string stories = "export const Primary = {};\nexport const sampleData = {};\nexport const mockData = {};\n";
  struct Case {
    const char* meta;
    std::vector<std::string> want;
  };
  // A filter that is neither a list nor a usable pattern is ignored, so the plain string and the
  // reversed range `a{2,1}` keep all three stories, whereas an empty list keeps none. The `i` flag
  // does not make `/^primary/i` match `Primary`.
  const Case cases[] = {
      {"includeStories: /^[A-Z]/", {"Primary"}},
      {"includeStories: ['Primary']", {"Primary"}},
      {"includeStories: 'Primary'", {"Primary", "sampleData", "mockData"}},
      {"includeStories: []", {}},
      {"excludeStories: /Data$/", {"Primary"}},
      {"'excludeStories': ['mockData']", {"Primary", "sampleData"}},
      {"includeStories: /a{2,1}/", {"Primary", "sampleData", "mockData"}},
      {"includeStories: /^primary/i", {}},
  };
  for (const auto& c : cases) {
    auto f = checked_ok(std::string("export default { title: 'a/B', ") + c.meta + " };\n" + stories);
    EXPECT_EQ(exports(f), c.want) << c.meta;
  }
}

TEST(StoriesCheck, NamesArgsAndSources) {
  auto f = checked_ok(
      "export default { title: 'ui/Button' };\n"
      "export const PrimaryButton = { name: '', args: { label: 'Go', n: -2 } };\n"
      "\n"
      "export const Named = {\r\n  name: 'Main',\r\n};\r\n"
      "const helper = 1;\n");
  ASSERT_EQ(f.stories.size(), 2u);
  // An empty `name` falls back to the start-case form of the export name.
  EXPECT_EQ(f.stories[0].name, "Primary Button");
  EXPECT_EQ(f.stories[0].id, "ui-button--primary-button");
  ASSERT_EQ(f.stories[0].args.size(), 2u);
  EXPECT_EQ(f.stories[0].args[0].key, "label");
  EXPECT_EQ(f.stories[0].source, "export const PrimaryButton = { name: '', args: { label: 'Go', n: -2 } };\n");
  EXPECT_EQ(f.stories[1].name, "Main");
  // The id comes from the export name, so the display name `Main` does not change it.
  EXPECT_EQ(f.stories[1].id, "ui-button--named");
  // A story's source runs from its own line up to the next story or the end of the file, so the
  // unexported `helper` is included. CRLF becomes a plain newline.
  EXPECT_EQ(f.stories[1].source, "export const Named = {\n  name: 'Main',\n};\nconst helper = 1;");

  std::string long_body(5000, 'x');
  // The uncut source would be 5027 characters: 23 for the export, a newline, and 5003 for the
  // comment line.
  auto big = checked_ok("export default { title: 'a/B' };\nexport const Long = {};\n// " + long_body + "\n");
  EXPECT_EQ(big.stories.at(0).source.size(), kStorySourceChars);
  auto relisted = checked_ok("export default { title: 'a/B' };\nconst A = {};\nexport { A };");
  // A story exported through a list has no source of its own.
  EXPECT_EQ(relisted.stories.at(0).source, "");
}

}  // namespace
}  // namespace rez::component_harness
