/*
 * Pins the text rules the component routes share, mostly as tables of input and expected result.
 * It covers paths, story names, import specifiers, the content hash, error replies and the name
 * checks. Nothing here touches the disk: where resolve_import needs to know whether a file exists,
 * the test passes a function that answers for it.
 */
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "store/digest/digest.hpp"
#include "ui/project_components/components.hpp"

namespace rez::project_components {
namespace {

TEST(ProjectComponentPaths, NormaliseAndResolveInFolder) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  } cases[] = {{"Card/../Button/./Button", "Button/Button"}, {"a/..", ""}, {"../x", std::nullopt},
               {"//a//b/", "a/b"}, {"a\\..\\b", "a\\..\\b"}};
  // `a/..` gives an empty string while `../x` gives nullopt, and callers depend on the difference.
  // Only `/` separates parts, so the backslash path comes back whole.
  for (const auto& c : cases) EXPECT_EQ(normalize_relative(c.in), c.out) << c.in;
  EXPECT_EQ(resolve_in_folder("src/a/B.tsx", "./c"), "src/a/c");
  EXPECT_EQ(resolve_in_folder("src/a/B.tsx", "../../x"), "x");
  // The file's folder is two levels deep, so a third `..` leaves the root and the result is
  // nullopt, while two of them still reach `x`.
  EXPECT_EQ(resolve_in_folder("src/a/B.tsx", "../../../x"), std::nullopt);
  EXPECT_EQ(resolve_in_folder("B.tsx", "./c"), "c");
  EXPECT_EQ(before_last_slash("a/b/c"), "a/b");
  EXPECT_EQ(before_last_slash("abc"), "");
  EXPECT_EQ(before_last_slash("a/"), "a");
}

TEST(ProjectComponentPaths, StoryPaths) {
  struct Case {
    std::string path;
    bool story;
  } cases[] = {{"src/components/web/Button/Button.stories.tsx", true},
               {"Button.stories.mdx", false},
               {"Button.story.tsx", false},
               {"stories.tsx", false},
               {"index.stories.mjs", true},
               {"node_modules/x/a.stories.tsx", false},
               {"packages/app/dist/a.stories.js", false},
               {".rez/a.stories.ts", false},
               {"apps/web/.next/a.stories.tsx", false},
               {"Build/a.stories.tsx", true},
               {"dist2/a.stories.tsx", true},
               {"1/2/3/4/5/6/7/8/9/10/a.stories.tsx", true},
               {"1/2/3/4/5/6/7/8/9/10/11/a.stories.tsx", false}};
  // `stories.tsx` fails because the suffix starts with a dot that must be in the name. The last
  // two cases sit on either side of the depth limit, with ten and eleven slashes.
  for (const auto& c : cases) EXPECT_EQ(is_story_path(c.path), c.story) << c.path;
}

TEST(ProjectComponentPaths, InsideComponents) {
  for (auto good : {"src/components/web/Button", "src/components/x"}) EXPECT_TRUE(inside_components(good)) << good;
  // `src/components/` and `src/components/web/` fail on the empty part after their last slash,
  // although both have the right prefix.
  for (auto bad : {"src/components/", "src/components//web/Button", "src/components/web/../x", "src/components/./x",
                   "lib/web/Button", "src/componentsX/a", "/src/components/web/Button", "src/components/web/"})
    EXPECT_FALSE(inside_components(bad)) << bad;
}

TEST(ProjectComponentPaths, ImportPackages) {
  struct Case {
    std::string_view spec;
    std::optional<std::string> package;
  } cases[] = {{"react", "react"},         {"lodash/fp", "lodash"},   {"@scope/pkg/sub", "@scope/pkg"},
               {"@scope", std::nullopt},   {"fs/promises", std::nullopt}, {"node:path", std::nullopt},
               {"./x", std::nullopt},      {"@/lib/x", std::nullopt}, {"~/x", std::nullopt},
               {"#x", std::nullopt},       {"/abs", std::nullopt},    {"React", std::nullopt},
               {"", std::nullopt},         {"clsx", "clsx"}};
  // A scope alone, as in `@scope`, is not a package, while `@/lib/x` is refused as an alias before
  // the scope rule is reached.
  for (const auto& c : cases) EXPECT_EQ(import_package(c.spec), c.package) << c.spec;
}

TEST(ProjectComponentPaths, ImportSpecifiersAndResolution) {
  const std::string src =
      "import { Button } from './Button';\n"
      "export * from '../tokens';\n"
      "const l = require( \"lodash\" );\n"
      "const lazy = import('./lazy');\n"
      "import './styles.css';\n";
  // One line for each form of import, including `require( "lodash" )` with spaces inside the
  // brackets; the results must come in source order.
  EXPECT_EQ(import_specifiers(src),
            (std::vector<std::string>{"./Button", "../tokens", "lodash", "./lazy", "./styles.css"}));
  std::vector<std::string> tried;
  // Refusing every candidate makes resolve_import run through its whole list, so `tried` records
  // the full order of the search.
  auto none = resolve_import("web/Card/Card.tsx", "./Button", [&](const std::string& p) {
    tried.push_back(p);
    return false;
  });
  EXPECT_EQ(none, std::nullopt);
  // One path as written, seven with an extension and four index files.
  ASSERT_EQ(tried.size(), 12u);
  EXPECT_EQ(tried.front(), "web/Card/Button");
  EXPECT_EQ(tried[1], "web/Card/Button.tsx");
  EXPECT_EQ(tried.back(), "web/Card/Button/index.js");
  // The function says yes to everything, so nullopt here proves that a path leaving the root is
  // refused before it is asked.
  EXPECT_EQ(resolve_import("web/Card/Card.tsx", "../../../x", [](const std::string&) { return true; }), std::nullopt);
  EXPECT_EQ(resolve_import("a/B.tsx", "./styles.css", [](const std::string&) { return true; }), "a/styles.css");
}

TEST(ProjectComponentPaths, ContentHashOrdersAndSeparates) {
  using E = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(content_hash(E{{"b", "x"}, {"a", "y"}}), content_hash(E{{"a", "y"}, {"b", "x"}}));
  // Both pairs join to `abc`; with the zero bytes the hashed texts are `ab\0c\0` and `a\0bc\0`.
  EXPECT_NE(content_hash(E{{"ab", "c"}}), content_hash(E{{"a", "bc"}}));
  EXPECT_EQ(content_hash(E{}), store::digest::sha256_hex(""));
  // The length 4 is needed because the literal holds zero bytes, and a string built without it
  // would stop after `a`.
  EXPECT_EQ(content_hash(E{{"a", "b"}}), store::digest::sha256_hex(std::string("a\0b\0", 4)));
  EXPECT_EQ(content_hash(E{{"a", "b"}}).size(), 64u);
}

TEST(ProjectComponentPaths, ErrorReplyAndRefTag) {
  json::Object details{{"imports", json::Value(json::Array{json::Value("x")})}, {"name", json::Value("Card")}};
  auto [body, status] = error_reply(unprocessable("m", details));
  EXPECT_EQ(status, 422);
  EXPECT_EQ(json::write(json::Value(body)), R"({"error":"m","imports":["x"],"name":"Card"})");
  // 0 and 1000 lie just outside what counts as a three-digit status, so both turn into 500.
  EXPECT_EQ(error_reply(failure(0, "z")).second, 500);
  EXPECT_EQ(error_reply(failure(1000, "z")).second, 500);
  // A detail named `error` takes the place of the message and stays first in the object.
  auto replaced = error_reply(failure(409, "m", json::Object{{"error", json::Value("e")}, {"enabled", json::Value(false)}}));
  EXPECT_EQ(json::write(json::Value(replaced.first)), R"({"error":"e","enabled":false})");
  EXPECT_EQ(component_ref_tag("web", "Button", std::nullopt), R"(<ComponentRef of="web/Button" />)");
  EXPECT_EQ(component_ref_tag("web", "Button", "Primary"), R"(<ComponentRef of="web/Button" story="Primary" />)");
  EXPECT_EQ(did_you_mean(std::string("web")), "; did you mean 'web'?");
  EXPECT_EQ(did_you_mean(std::nullopt), "");
}

TEST(ProjectComponentPaths, NamesAndFolders) {
  for (auto ok : {"web", "my-set", "a1"}) EXPECT_TRUE(check_set_id(ok).has_value()) << ok;
  // `project`, `sets` and `scaffold` have the shape of a good id and are refused all the same; the
  // others break the shape.
  for (auto bad : {"Web", "web-", "1web", "", "project", "sets", "scaffold", "a_b"}) EXPECT_FALSE(check_set_id(bad).has_value()) << bad;
  EXPECT_EQ(check_set_id("project").error().message.substr(0, 15), "'project' is ke");
  for (auto ok : {"Button", "PriceTag2"}) EXPECT_TRUE(check_component_name(ok).has_value()) << ok;
  for (auto bad : {"button", "Price-Tag", "", "B$"}) EXPECT_FALSE(check_component_name(bad).has_value()) << bad;
  EXPECT_TRUE(is_under("apps/web/x", "apps/web"));
  EXPECT_TRUE(is_under("apps/web", "apps/web"));
  EXPECT_TRUE(is_under("", "."));
  // Both start with `apps/web`, but the next character is `s` and not a slash.
  EXPECT_FALSE(is_under("apps/webshop", "apps/web"));
}

}  // namespace
}  // namespace rez::project_components
