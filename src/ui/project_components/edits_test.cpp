/*
 * Checks how design references, story titles, stories files and package manifests are edited.
 * Whole output strings are mostly compared, so spacing, quotes and line endings count as part of
 * the result. The design and story edits take text and return new text, while the manifest test
 * works on files in temporary folders. Input that cannot be edited must come back as an error with
 * status 422 rather than as changed text.
 */
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "ui/project_components/components.hpp"

namespace rez::project_components {
namespace {

// A refused edit is recorded as a test failure here and gives an empty string, so the test goes on
// to its remaining cases instead of reading a result that is not there.
std::string edited(std::string_view text, std::vector<DesignRef> refs) {
  auto out = edit_design_refs(text, refs);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  return out ? *out : std::string();
}

TEST(ProjectComponentEdits, LibraryLine) {
  const DesignRef ios{"ios", "Button", std::nullopt};
  struct Case {
    std::string front;
    std::string expect;
  } cases[] = {
      {"library: [web]", "library: [web, ios]"},
      {"library: [\"web\", 'android']  # sets", "library: [web, android, ios]"},
      {"library: []", "library: [ios]"},
      {"library: [web, ios]", "library: [web, ios]"},
      {"library:\n    - web", "library:\n    - web\n    - ios"},
      {"library:", "library:\n  - ios"},
  };
  // Each case adds two references from the same set, Button and Card, so ios must still appear
  // once: [web] becomes [web, ios]. An inline list is rewritten without its quotes and trailing
  // comment. A block list keeps its own indentation of four spaces, while an empty library line
  // gets items indented by two.
  for (const auto& c : cases) {
    auto out = edited("---\n" + c.front + "\n---\n\n## Components\n", {ios, {"ios", "Card", std::nullopt}});
    EXPECT_TRUE(out.starts_with("---\n" + c.expect + "\n---\n")) << c.front << "\n--\n" << out;
  }
  // A single value in place of a list is refused, and the message quotes that value so the user
  // can find the line.
  auto refused = edit_design_refs("---\nlibrary: web\n---\n", {ios});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 422);
  EXPECT_EQ(refused.error().message, "the design file's library line (web) is not a list REZ can add ios to; add it by hand");
}

TEST(ProjectComponentEdits, ReferencePlacement) {
  const DesignRef button{"web", "Button", std::nullopt};
  // With no Components heading in the text, the heading is added at the end, followed by the
  // reference.
  EXPECT_EQ(edited("# Design\n", {button}), "# Design\n\n## Components\n\n<ComponentRef of=\"web/Button\" />\n");
  EXPECT_EQ(edited("# D\n\n## Components\n\n{/* list them\n   here */}\n", {button}),
            "# D\n\n## Components\n\n{/* list them\n   here */}\n\n<ComponentRef of=\"web/Button\" />\n");
  // The new reference follows the last one in the section without a blank line between them, and a
  // blank line is put before the next heading.
  EXPECT_EQ(edited("## Components\n\n<ComponentRef of=\"web/Card\" />\n## Pages\n", {button}),
            "## Components\n\n<ComponentRef of=\"web/Card\" />\n<ComponentRef of=\"web/Button\" />\n\n## Pages\n");
  // The input uses CRLF and has no final newline. The added lines must use CRLF too, and the old
  // last line must be ended first, or the new reference would join it.
  EXPECT_EQ(edited("## Components\r\n\r\n<ComponentRef of=\"web/Card\" />", {{"web", "Button", "Primary"}}),
            "## Components\r\n\r\n<ComponentRef of=\"web/Card\" />\r\n<ComponentRef of=\"web/Button\" story=\"Primary\" />\r\n");
}

TEST(ProjectComponentEdits, StoryTitles) {
  // Both objects hold the same title, but only the one in the default export may change; a plain
  // replacement over the text would change both.
  EXPECT_EQ(retitle_story("export default { title: \"web/Button\" };\nconst x = { title: \"web/Button\" };", "web/Button",
                          "project/Button"),
            "export default { title: \"project/Button\" };\nconst x = { title: \"web/Button\" };");
  // The quote marks around the title are kept here, single quotes and backticks alike.
  EXPECT_EQ(retitle_story("meta = {title:'web/Button'}", "web/Button", "project/Button"), "meta = {title:'project/Button'}");
  EXPECT_EQ(retitle_story("meta = {title: `web/Button`}", "web/Button", "project/Button"),
            "meta = {title: `project/Button`}");
  // A title other than the expected old one leaves the text as it was.
  EXPECT_EQ(retitle_story("meta = {title: 'web/Card'}", "web/Button", "project/Button"), "meta = {title: 'web/Card'}");
}

TEST(ProjectComponentEdits, LibraryTitles) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"export default { title: 'Project/Button' };\nexport const A = {};\n",
       "export default { title: \"web/Button\" };\nexport const A = {};\n"},
      {"export default { title: 'web/Button' };", "export default { title: \"web/Button\" };"},
      {"export const A = { title: 'x' };\nexport default { title: 'old/Button' };",
       "export const A = { title: 'x' };\nexport default { title: \"web/Button\" };"},
      {"const meta = { component: Button } satisfies Meta<typeof Button>;\nexport default meta;",
       "const meta = { title: \"web/Button\", component: Button } satisfies Meta<typeof Button>;\nexport default meta;"},
      {"export default { title: `Project/${x}` };", "export default { title: \"web/Button\" };"},
  };
  // Unlike retitle_story, set_story_title does not need the old title and writes double quotes
  // whatever was there. It leaves a title in another export alone, follows a default export that
  // names a variable, inserts a missing title as the first member, and replaces a template with a
  // placeholder whole.
  for (const auto& c : cases) {
    auto out = set_story_title(c.in, "web/Button");
    ASSERT_TRUE(out.has_value()) << c.in;
    EXPECT_EQ(*out, c.out);
  }
  // The default export is a call, not an object, so the title inside its argument is not taken for
  // the story's title.
  auto refused = set_story_title("export default make({ title: 'x' });", "web/Button");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 422);
}

TEST(ProjectComponentEdits, StoriesSkeleton) {
  auto sk = stories_skeleton("PriceTag", "web", "export function PriceTag() {}");
  EXPECT_EQ(sk,
            "import type { Meta, StoryObj } from \"@storybook/react-vite\";\n"
            "import { PriceTag } from \"./PriceTag\";\n\n"
            "const meta = { title: \"web/PriceTag\", component: PriceTag } satisfies Meta<typeof PriceTag>;\n"
            "export default meta;\n\n"
            "export const Default: StoryObj<typeof meta> = {};\n");
  // The import form follows the component's source: a default export gives a plain import, while a
  // named export gives braces. The next case exports Button as default through an export list and
  // still expects braces.
  EXPECT_NE(stories_skeleton("Button", "web", "export default function Button() {}").find("import Button from"),
            std::string::npos);
  EXPECT_NE(stories_skeleton("Button", "web", "function Button(){}\nexport { Button as default };").find("import { Button }"),
            std::string::npos);
  // The dollar sign is legal in a JavaScript name and must reach the import unchanged.
  EXPECT_NE(stories_skeleton("B$x", "web", "export default 1").find("import B$x from"), std::string::npos);
}

TEST(ProjectComponentEdits, PackageManifests) {
  testing::TempDir dir;
  // A missing package.json is not an error: the outer result holds a value and the optional inside
  // it is empty.
  auto none = read_package_json(dir.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // The devDependencies value is a string, not an object, so it adds no names and react is the
  // only one declared.
  testing::write_file(dir / "package.json", R"({"dependencies":{"react":"18"},"devDependencies":"x"})");
  auto found = read_package_json(dir.path());
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->declared, (std::set<std::string>{"react"}));
  // The fixed start of the message is compared, since the text after the bracket comes from the
  // JSON parser.
  for (auto [text, detail] : {std::pair{"[]", "is not a JSON object"}, std::pair{"{", "is not valid JSON ("}}) {
    testing::write_file(dir / "package.json", text);
    auto bad = read_package_json(dir.path());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().status, 422);
    EXPECT_TRUE(bad.error().message.starts_with(std::string("package.json ") + detail)) << bad.error().message;
  }
  // When vite stands in both groups, the version under dependencies wins, so 6.3.0 is expected and
  // not 7.0.0. The number given for clsx is not a version string, so clsx is left out.
  testing::write_file(dir / "lib/package.json",
                      R"({"devDependencies":{"vite":"7.0.0"},"dependencies":{"vite":"6.3.0","clsx":2}})");
  EXPECT_EQ(library_dependency_versions(dir / "lib"), (std::map<std::string, std::string>{{"vite", "6.3.0"}}));

  bool created = false;
  testing::TempDir parent;
  // With no manifest to start from, a new one is made and the flag is set. Its name comes from the
  // folder, so My App becomes my-app.
  auto doc = package_json_base(std::nullopt, parent / "My App", created);
  EXPECT_TRUE(created);
  // A package under the @storybook/ scope goes to devDependencies. The bare name @storybook lacks
  // the slash and goes to dependencies, which shows that the whole prefix is compared.
  add_packages(doc, {{"react", "18.3.1"}, {"@storybook/addon-docs", "9"}, {"@storybook", "1"}});
  EXPECT_EQ(json::write(json::Value(doc)),
            R"({"name":"my-app","private":true,"version":"0.0.0","dependencies":{"@storybook":"1","react":"18.3.1"},"devDependencies":{"@storybook/addon-docs":"9"}})");
}

}  // namespace
}  // namespace rez::project_components
