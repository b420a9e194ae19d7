// Front matter: where YAML would read an anchor or alias, what the YAML
// reader gives, and the check's problems and stored value against the
// shipped contract.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "ui/mdx_check/frontmatter.hpp"

namespace rez::mdx_check {
namespace {

TEST(MdxFrontmatter, AnchorsWhereYamlReadsThem) {
  // The false cases show what keeps a sign plain: a blank or the end of the text after it, a
  // letter or a quote before it, or a word before the blank, as in `x *y`.
  const std::pair<std::string_view, bool> cases[] = {
      {"title: Fish & chips", false},
      {"title: &t x", true},
      {"a: b\nlist:\n  - *ref", true},
      {"tags: [a, *b]", true},
      {"tags: [*b]", true},
      {"m: {k: &x 1}", true},
      {"&start", true},
      {"title: a*b", false},
      {"title: \"*x\"", false},
      {"title: x *y", false},
      {"? &k key", true},
      {"title: &", false},
      {"", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(has_yaml_anchor(text), want) << text;
}

TEST(MdxFrontmatter, YamlReadIntoJson) {
  // The expected JSON shows the typing: 1.50 is written as 1.5, the quoted 12 stays text, an empty
  // value is null, and the number 1 used as a key becomes the text "1".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"title: My page\nversion: 1.50\nn: -3\nu: 7\nok: true\nnone:\nq: '12'\nlist: [a, 2]\n",
       R"({"title":"My page","version":1.5,"n":-3,"u":7,"ok":true,"none":null,"q":"12","list":["a",2]})"},
      {"text: |\n  two\n  lines\n", R"({"text":"two\nlines\n"})"},
      {"1: one\n", R"({"1":"one"})"},
      {"- a\n- b\n", R"(["a","b"])"},
      {"just text", R"("just text")"},
      {"", "null"},
      {"# only a comment\n", "null"},
  };
  for (auto [text, want] : cases) {
    auto doc = read_yaml(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ(json::write(doc->value), want) << text;
    EXPECT_FALSE(doc->tagged) << text;
  }
  // A tag at the top does not stop the reading; it only sets the flag, and the check refuses the
  // document later.
  auto tagged = read_yaml("!thing\na: 1\n");
  ASSERT_TRUE(tagged);
  EXPECT_TRUE(tagged->tagged);
  // In order: a mapping inside a plain value on one line, a list left open, a key twice, a list as
  // a key, a second document, a quote left open, and a tab used as indentation.
  for (std::string_view refused : {"a: b: c", "a: [1, 2", "a: 1\na: 2", "? [x]\n: 1", "a: 1\n---\nb: 2", "\"open",
                                   "a:\n\tb: 1"})
    EXPECT_FALSE(read_yaml(refused)) << refused;
  std::string deep;
  // 70 nested lists go past the limit of 64.
  for (int i = 0; i < 70; ++i) deep += "[";
  EXPECT_FALSE(read_yaml(deep));
}

// Runs the check on a hand-made node against the shipped contract and writes each problem as rule,
// message and fix. `stored` receives the checker's front matter as JSON, also when the check
// refused the text.
std::string fm_problems(std::string_view kind, std::string_view value, std::string* stored = nullptr) {
  Checker c(contract(), "x");
  MdxNode node;
  node.kind = std::string(kind);
  node.value = std::string(value);
  check_frontmatter(c, node);
  if (stored) *stored = json::write(json::Value(c.frontmatter));
  std::string out;
  for (const auto& p : c.problems) {
    out += p.rule + " " + p.message;
    if (p.fix) out += " | " + *p.fix;
    out += "\n";
  }
  return out;
}

TEST(MdxFrontmatter, TheCheckAgainstTheContract) {
  // A key the contract does not know, such as `extra`, raises no problem, and `version` may be a
  // number or a text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"title: Fish & chips\nkind: design\nversion: 2\n", ""},
      {"version: \"2.1\"\nextra: [1]\n", ""},
      {"title: *t", "frontmatter YAML anchors and aliases (&name, *name) are not supported in frontmatter | write each value out\n"},
      {"title: [a", "frontmatter the frontmatter is not valid YAML\n"},
      {"- a", "frontmatter the frontmatter must be a list of `key: value` lines | write title: My page\n"},
      {"", ""},
  };
  for (auto [text, want] : cases) EXPECT_EQ(fm_problems("yaml", text), want) << text;
  EXPECT_EQ(fm_problems("toml", "title = 1"),
            "frontmatter TOML frontmatter (+++) is not supported | use YAML between --- lines\n");
  // The first `frontmatter` is the rule and the second begins the message. Only the start is
  // compared, because the rest depends on the contract.
  const std::string kind = fm_problems("yaml", "kind: poem\n");
  EXPECT_TRUE(kind.starts_with("frontmatter frontmatter `kind` must be one of")) << kind;
  EXPECT_TRUE(fm_problems("yaml", "title: 12\n").starts_with("frontmatter frontmatter `title` must be"));
  // A key without a value is present with null, so it is checked and fails, unlike a key left out.
  EXPECT_TRUE(fm_problems("yaml", "owner:\n").starts_with("frontmatter frontmatter `owner` must be"));
  std::string stored;
  EXPECT_EQ(fm_problems("yaml", "title: T\nx: 1\n", &stored), "");
  EXPECT_EQ(stored, R"({"title":"T","x":1})");
  EXPECT_EQ(fm_problems("yaml", "- a\n", &stored).empty(), false);
  // A list is refused before anything is stored, so the front matter stays empty.
  EXPECT_EQ(stored, "{}");
}

}  // namespace
}  // namespace rez::mdx_check
