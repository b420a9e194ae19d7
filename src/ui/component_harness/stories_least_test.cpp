/*
 * Pins the basic behaviour of the name helpers and of `check_story_file` with small inputs. The
 * first test turns titles and export names into ids and display names; the second feeds whole
 * stories texts to the check and compares either the parsed meta and stories or the exact problem
 * message. Nothing is read from disk, since each source is a string in the test.
 */
#include <gtest/gtest.h>

#include "ui/component_harness/stories.hpp"

namespace rez::component_harness {
namespace {

TEST(ComponentHarnessStories, NamesAndIds) {
  EXPECT_EQ(sanitize_id_part("ui/Button"), "ui-button");
  EXPECT_EQ(sanitize_id_part("Forms / Date Picker"), "forms-date-picker");
  EXPECT_EQ(sanitize_id_part("a__b"), "a-b");
  // The three marks collapse into one dash, which is then cut off as an end dash, so nothing is
  // left.
  EXPECT_EQ(sanitize_id_part("!!!"), "");
  struct Case {
    std::string_view in, out;
  } cases[] = {{"PrimaryButton", "Primary Button"}, {"primary_button", "Primary Button"},
               {"HTMLInputElement", "HTML Input Element"}, {"with2Icons", "With 2 Icons"},
               {"WithIcon.large", "With Icon Large"}, {"__", ""}};
  for (const auto& c : cases) EXPECT_EQ(story_name_from_export(c.in), c.out) << c.in;
  EXPECT_EQ(story_id_lenient("ui/Button", "Primary Button"), "ui-button--primary-button");
}

TEST(ComponentHarnessStories, CheckFindsMetaAndStories) {
  // The meta is reached through the name `meta` and past the `satisfies` suffix, and an exported
  // function counts as a story just as a constant does.
  auto ok = check_story_file("a", "const meta = { title: 'web/Button', component: Button } satisfies Meta;\n"
                                  "export default meta;\nexport const Primary = {};\nexport function Ghost() {}\n",
                             std::nullopt);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->title, "web/Button");
  ASSERT_EQ(ok->stories.size(), 2u);
  EXPECT_EQ(ok->stories[0].id, "web-button--primary");
  EXPECT_EQ(ok->stories[1].name, "Ghost");
  EXPECT_EQ(ok->component, "Button");
  struct Bad {
    std::string source;
    std::string message;
  } bad[] = {{"export const A = {};", "the file has no default export (the meta: `export default { title: … }`)"},
             {"export default meta;", "the default export 'meta' is not declared in this file"},
             {"export default { component: X };", "the meta has no literal `title` (a library's stories are titled `<set>/<Name>`)"},
             {"export default { title: '!!' };", "the title '!!' must include a letter or a digit"}};
  for (const auto& b : bad) {
    auto r = check_story_file("p", b.source, std::nullopt);
    ASSERT_FALSE(r.has_value()) << b.source;
    EXPECT_EQ(r.error().message, b.message);
  }
  // The empty meta passes only because a fallback title is given.
  EXPECT_EQ(check_story_file("p", "export default { };", "project/X")->title, "project/X");
}

}  // namespace
}  // namespace rez::component_harness
