// The walk's rules and the document passes over hand-built trees: depth and
// element caps, unknown components and plain tags, indented paragraphs,
// the tags' attributes, the mockup checks and the story references.
#include <gtest/gtest.h>

#include "ui/mdx_check/check.hpp"
#include "ui/mdx_check/mockup.hpp"
#include "ui/mdx_check/passes.hpp"

namespace rez::mdx_check {
namespace {

// `start_line` stays 0, so the positions the tests expect follow from the byte offset and the text
// alone.
MdxNode node_of(std::string kind, std::uint64_t start = 0, std::vector<MdxNode> children = {}) {
  MdxNode n;
  n.kind = std::move(kind);
  n.start = start;
  n.children = std::move(children);
  return n;
}

// An empty name leaves `name` absent, which is how the tree marks a fragment.
MdxNode jsx_el(std::string name, std::uint64_t start = 0, std::vector<MdxNode> children = {},
                std::vector<JsxAttribute> attrs = {}) {
  MdxNode n = node_of("mdxJsxFlowElement", start, std::move(children));
  if (!name.empty()) n.name = std::move(name);
  n.attributes = std::move(attrs);
  return n;
}

// With the defaults this is a bare attribute, such as `open` in `<details open>`.
JsxAttribute named(std::string name, JsxAttribute::ValueKind kind = JsxAttribute::ValueKind::None,
                   std::string value = "") {
  JsxAttribute a;
  a.name = std::move(name);
  a.value_kind = kind;
  a.value = std::move(value);
  return a;
}

// One line per problem, `line:col rule message`, with ` | fix` added only when there is one.
// Comparing the whole string pins the number and order of problems too.
std::string shown_passes(const std::vector<Problem>& ps) {
  std::string out;
  for (const auto& p : ps) {
    out += std::to_string(p.line) + ":" + std::to_string(p.col) + " " + p.rule + " " + p.message;
    if (p.fix) out += " | " + *p.fix;
    out += "\n";
  }
  return out;
}

// The text is not parsed here: the tree is given by hand, and the text must only match its offsets
// so that lines and columns come out right.
std::string walked(std::string_view text, const MdxNode& root) {
  Checker c(contract(), text);
  walk(c, root, 1, nullptr, false);
  return shown_passes(c.problems);
}

TEST(MdxWalk, NamesTagsAndFragments) {
  EXPECT_EQ(walked("<Calout />\n", node_of("root", 0, {jsx_el("Calout")})),
            "1:1 unknown-component unknown component `Calout`, did you mean `Callout`? | write `Callout`\n");
  // No contract name is close enough to this one, so the message carries no suggestion and the fix
  // points to the list instead.
  EXPECT_EQ(walked("<Zzzzqqq />\n", node_of("root", 0, {jsx_el("Zzzzqqq")})),
            "1:1 unknown-component unknown component `Zzzzqqq` | see `rez mdx components` for the list\n");
  // A lower-case name is a tag, never an unknown component; a fragment is
  // not looked at.
  EXPECT_EQ(walked("  <callout />", node_of("root", 0, {jsx_el("callout"), jsx_el("")})),
            "1:3 tag `<callout>` is not allowed in an MDX file; the tags are `<details>`, `<summary>`, `<kbd>`, "
            "`<sub>`, `<sup>`, `<br>`, `<mark>` | use Markdown, or a component from `rez mdx components`\n");
}

TEST(MdxWalk, DepthAndElementCapsAreReportedOnce) {
  // Elements nested 40 deep: the one at depth 33 is the first too deep.
  MdxNode inner = jsx_el("Callout", 0);
  // 39 wrappers around the inner `Callout` make the 40 nested elements.
  for (int i = 0; i < 39; ++i) inner = jsx_el("Zeta", 0, {std::move(inner)});
  MdxNode wide = node_of("root", 0, {std::move(inner), jsx_el("Zeta", 0, {})});
  MdxNode deep = std::move(wide);
  // With the root and these two plain nodes the tree is 43 levels deep, well past 32, and many
  // nodes lie below the limit. Still just one depth problem may come out.
  for (int i = 0; i < 2; ++i) deep = node_of("other", 0, {std::move(deep)});
  Checker c(contract(), "x");
  walk(c, deep, 1, nullptr, false);
  std::vector<Problem> depth;
  // Only the depth problems are kept, so what other rules say about these elements does not matter
  // here.
  for (const auto& p : c.problems)
    if (p.rule == "depth") depth.push_back(p);
  EXPECT_EQ(shown_passes(depth), "1:1 depth this file nests deeper than 32 levels\n");

  // 201 elements, tags and fragments among them: one cap problem, at the 201st.
  std::string text;
  std::vector<MdxNode> many;
  for (int i = 0; i < 201; ++i) {
    many.push_back(jsx_el(i % 3 == 0 ? "" : (i % 3 == 1 ? "br" : "Callout"), text.size()));
    text += "<x/>\n";
  }
  Checker capped(contract(), text);
  walk(capped, node_of("root", 0, std::move(many)), 1, nullptr, false);
  std::vector<Problem> caps;
  for (const auto& p : capped.problems)
    if (p.rule == "cap") caps.push_back(p);
  EXPECT_EQ(shown_passes(caps), "201:1 cap this file has more than 200 components and tags\n");
}

TEST(MdxWalk, IndentedParagraphsAtTheTopOnly) {
  const auto para_at = [](std::string_view text, bool top) {
    // The paragraph starts at its first non-blank byte, so the reported column shows the
    // indentation: 2 after one tab, 5 after four spaces.
    MdxNode p = node_of("paragraph", text.find_first_not_of(" \t"));
    MdxNode root = top ? node_of("root", 0, {p}) : node_of("root", 0, {jsx_el("Callout", 0, {p})});
    return walked(text, root);
  };
  EXPECT_EQ(para_at("\tcode\n", true),
            "1:2 indented-code indented code does not work in MDX | fence the code with ``` lines\n");
  EXPECT_EQ(para_at("    code\n", true),
            "1:5 indented-code indented code does not work in MDX | fence the code with ``` lines\n");
  // Three spaces are still ordinary indentation; a tab or four spaces is where the rule begins.
  EXPECT_EQ(para_at("   text\n", true), "");
  // Inside a component the same four spaces are fine. Only this rule's name is searched for, as
  // other rules may speak about the `Callout`.
  EXPECT_EQ(para_at("    text\n", false).find("indented-code"), std::string::npos);
}

TEST(MdxHtmlTags, AllowedTagsTakeBooleanAttributesOnly) {
  const auto tag = [](std::string name, std::vector<JsxAttribute> attrs) {
    Checker c(contract(), "<x>");
    check_html_tag(c, jsx_el(name, 0, {}, std::move(attrs)), name);
    return shown_passes(c.problems);
  };
  using VK = JsxAttribute::ValueKind;
  EXPECT_EQ(tag("details", {named("open")}), "");
  // An expression holding `true` counts as boolean, and the spaces around it are ignored.
  EXPECT_EQ(tag("details", {named("open", VK::Expression, " true ")}), "");
  // A text value is refused even for a permitted attribute, which is why the message names `open`
  // both as refused and as taken.
  EXPECT_EQ(tag("details", {named("open", VK::Literal, "open")}),
            "1:1 attribute `<details>` does not take the attribute `open`; it takes `open`\n");
  // `kbd` takes no attributes at all, so the message has no closing list.
  EXPECT_EQ(tag("kbd", {named("class", VK::Literal, "x")}), "1:1 attribute `<kbd>` does not take the attribute `class`\n");
  JsxAttribute spread;
  spread.kind = JsxAttribute::Kind::Expression;
  spread.value = "...rest";
  // Each bad attribute gets its own problem, in the order written; the spread does not end the
  // check of the element.
  EXPECT_EQ(tag("details", {spread, named("open", VK::Expression, "x")}),
            "1:1 attribute `<details>` does not take an expression attribute; it takes `open`\n"
            "1:1 attribute `<details>` does not take the attribute `open`; it takes `open`\n");
  // For a tag that is not allowed only the tag is reported, not its attributes as well.
  EXPECT_EQ(tag("div", {named("class", VK::Literal, "x")}),
            "1:1 tag `<div>` is not allowed in an MDX file; the tags are `<details>`, `<summary>`, `<kbd>`, `<sub>`, "
            "`<sup>`, `<br>`, `<mark>` | use Markdown, or a component from `rez mdx components`\n");
}

// A library of one set for the mockup checks.
mockup_library::Library mockup_test_library(std::size_t extra_names) {
  // The three props cover the ways to declare one: type and values, type only, values only. The
  // extra names begin at Q100, so they sort after `Button` and, having equal length, in numeric
  // order.
  mockup_library::LibrarySet web;
  web.name = "web";
  mockup_library::LibraryComponent button{"Button", {}};
  button.props.push_back({"variant", "string", {json::Value("primary"), json::Value("ghost")}});
  button.props.push_back({"size", "number", {}});
  button.props.push_back({"count", std::nullopt, {json::Value(2)}});
  web.components.push_back(button);
  for (std::size_t i = 0; i < extra_names; ++i)
    web.components.push_back({"Q" + std::to_string(100 + i), {}});
  return {{web}};
}

// The frontmatter is empty and the mockups in these tests carry no `set`, so the set falls back to
// `web`, the only one in the library.
std::string mockups(std::string_view text, const MdxNode& root, std::size_t extra_names = 0) {
  const LineIndex index(text);
  const json::Object fm;
  const std::vector<StoryRow> stories;
  const DocContext doc{text, contract(), root, index, fm, std::nullopt, stories};
  return shown_passes(mockup_library::mockup_pass_with(doc, mockup_test_library(extra_names)));
}

TEST(MdxMockups, ContentAgainstItsSet) {
  using VK = JsxAttribute::ValueKind;
  // The shipped library holds no components: nothing is checked.
  {
    const std::string text = "<Mockup><Nope /></Mockup>";
    MdxNode root = node_of("root", 0, {jsx_el("Mockup", 0, {jsx_el("Nope", 8)})});
    const LineIndex index(text);
    const json::Object fm;
    const std::vector<StoryRow> stories;
    // This goes through the process-wide library, so it holds only as long as nothing in the test
    // program has set a source with components.
    EXPECT_EQ(shown_passes(mockup_pass(DocContext{text, contract(), root, index, fm, std::nullopt, stories})), "");
  }
  const std::string text = "<Mockup>\n<Buton/>\n<div/>\n<Button/>\n</Mockup>\n";
  MdxNode root = node_of(
      "root", 0,
      {jsx_el("Mockup", 0,
               {jsx_el("Buton", 9), jsx_el("div", 18),
                jsx_el("Button", 25, {},
                        {named("variant", VK::Literal, "primry"), named("size", VK::Literal, "12"),
                         named("count", VK::Expression, "2.0"), named("other", VK::Literal, "x")})})});
  // Two attributes must stay silent: `count`, because 2.0 equals the allowed 2 by value, and
  // `other`, because the set does not declare it.
  EXPECT_EQ(mockups(text, root),
            "2:1 mockup-tag `<Buton>` is not a component of the `web` set | did you mean `Button`?\n"
            "3:1 mockup-tag `<div>` is not a component of the `web` set | the web set has: Button\n"
            "4:1 mockup-prop `variant` on `<Button>` must be one of \"primary\", \"ghost\" | did you mean \"primary\"?\n"
            "4:1 mockup-prop `size` on `<Button>` must be a number\n");
  // Twelve names are listed whole, thirteen with "…".
  MdxNode lone = node_of("root", 0, {jsx_el("Mockup", 0, {jsx_el("Zzzzzz", 0)})});
  // `Button` and eleven extra names make twelve; one more below brings the ellipsis after Q110,
  // the twelfth name.
  EXPECT_EQ(mockups("x", lone, 11),
            "1:1 mockup-tag `<Zzzzzz>` is not a component of the `web` set | the web set has: Button, Q100, Q101, "
            "Q102, Q103, Q104, Q105, Q106, Q107, Q108, Q109, Q110\n");
  EXPECT_NE(mockups("x", lone, 12).find("Q110, …\n"), std::string::npos);
  // Sixteen levels below a direct child are checked, seventeen are not.
  const auto nested = [](int levels) {
    MdxNode n = jsx_el("Zzzzzz", 0);
    for (int i = 0; i < levels; ++i) n = node_of("other", 0, {std::move(n)});
    return node_of("root", 0, {jsx_el("Mockup", 0, {jsx_el("Button", 0, {std::move(n)})})});
  };
  // `Button` has depth 0 and the 15 wrappers depths 1 to 15, so the unknown tag sits at 16 and is
  // reported. One more wrapper puts it at 17, out of reach.
  EXPECT_NE(mockups("x", nested(15)), "");
  EXPECT_EQ(mockups("x", nested(16)), "");
  std::vector<const MdxNode*> found;
  MdxNode two = node_of("root", 0, {jsx_el("Mockup", 0, {jsx_el("Mockup", 0)})});
  collect_mockups(two, found);
  EXPECT_EQ(found.size(), 2u);
}

TEST(MdxStories, ReferencesAgainstTheLibrarysStories) {
  using VK = JsxAttribute::ValueKind;
  const std::string text = "import * as ButtonStories from \"./Button.stories\"\n\n<Story of={ButtonStories.Primay} />\n";
  MdxNode esm = node_of("mdxjsEsm", 0);
  esm.value = "import * as ButtonStories from \"./Button.stories\"";
  const auto story = [&](std::string of) {
    // Each story is placed at the same `<Story`, whatever its `of` says, so all problems are
    // expected at 3:1.
    return jsx_el("Story", text.find("<Story"), {}, {named("of", VK::Expression, std::move(of))});
  };
  const auto pass = [&](const MdxNode& root, std::vector<StoryRow> rows, std::optional<std::string_view> path) {
    const LineIndex index(text);
    const json::Object fm;
    return shown_passes(stories_pass(DocContext{text, contract(), root, index, fm, path, rows}));
  };
  const std::vector<StoryRow> rows = {{"button--primary", "./src/docs/Button.stories.tsx", "Primary"},
                                      {"button--ghost", "./src/docs/Button.stories.tsx", "Ghost"}};
  MdxNode root = node_of("root", 0, {esm, story("ButtonStories.Primay")});
  // The import is resolved from the document's folder: `./Button.stories` seen from
  // `src/docs/guide.mdx` meets the rows' `./src/docs/Button.stories.tsx`, although the import
  // leaves out the extension. The known stories are listed in row order.
  EXPECT_EQ(pass(root, rows, "src/docs/guide.mdx"),
            "3:1 story `./Button.stories` has no story `Primay`; its stories: `Primary`, `Ghost` | write "
            "`ButtonStories.Primary`\n");
  EXPECT_EQ(pass(node_of("root", 0, {esm, story("ButtonStories.Ghost")}), rows, "src/docs/guide.mdx"), "");
  // Naming the whole module without a story is accepted, here even with no document path to
  // resolve the import from.
  EXPECT_EQ(pass(node_of("root", 0, {esm, story("ButtonStories")}), rows, std::nullopt), "");
  // From `other/` the same import leads to a place no row has, so the path is reported and the
  // misspelt story name is not.
  EXPECT_EQ(pass(root, rows, "other/guide.mdx"),
            "3:1 story `./Button.stories` is no stories file of the component library | check the path of the import; "
            "the library's index has no stories file there\n");
  // `Cards` is not imported by the document. Only the first 47 characters are compared, which
  // leaves the rest of the message open.
  EXPECT_EQ(pass(node_of("root", 0, {story("Cards.Primary")}), rows, std::nullopt).substr(0, 47),
            "3:1 story `Cards.Primary` names no story module");
  // Without stories there is nothing to check against.
  EXPECT_EQ(pass(root, {}, std::nullopt), "");
}

}  // namespace
}  // namespace rez::mdx_check
