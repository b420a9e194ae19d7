// Import and export lines: the statements a block splits into, the
// tokenizer's refusals, and every message of the check, as a table.
#include <gtest/gtest.h>

#include "ui/mdx_check/dialect.hpp"
#include "ui/mdx_check/esm.hpp"

namespace rez::mdx_check {
namespace {

// The single allowed source, so a refusal that lists the permitted sources names just this one.
const std::vector<std::string> kImports = {"@rez/mdx"};
// The set decides the suggestions below: `Tab` is near enough to `Tabs` to be offered it, while
// `Widget` is near nothing. A name added here can change an expected message.
const std::vector<std::string> kImportable = {"Callout", "Tabs", "Table", "Meta", "Story", "Canvas"};

std::string checked(std::string_view block) {
  std::string out;
  for (const auto& p : check_esm(block, {3, 5}, kImports, kImportable)) {
    out += std::to_string(p.line) + ":" + std::to_string(p.col) + " " + p.rule + " " + p.message;
    if (p.fix) out += " | " + *p.fix;
    out += "\n";
  }
  return out;
}

TEST(MdxEsm, EachStatementGetsItsSentence) {
  struct Case {
    std::string_view block, want;
  };
  // The texts are compared whole, so a reworded message or fix must be changed here too. An import
  // without names, with empty braces or with a trailing comma passes. A construct the tokenizer
  // refuses, such as the dot in `Tabs.Tab` or a comment left open, ends in the same sentence as an
  // import of the wrong shape.
  const Case cases[] = {
      {R"(import { Callout, Tabs } from "@rez/mdx")", ""},
      {"import {Callout,} from '@rez/mdx';", ""},
      {R"(import "@rez/mdx")", ""},
      {"import { } from \"@rez/mdx\" // nothing\n", ""},
      {R"(import { Tab } from "@rez/mdx")",
       "3:5 import `@rez/mdx` has no `Tab`, did you mean `Tabs`? | write `Tabs`\n"},
      {R"(import { Widget } from "@rez/mdx")", "3:5 import `@rez/mdx` has no `Widget`\n"},
      {R"(import { Tabs.Tab } from "@rez/mdx")",
       "3:5 import `import { Tabs.Tab } from \"@rez/mdx\"` is not an import REZ can read | write `import { Name } "
       "from \"@rez/mdx\"`; if it is a sentence, start it with another word\n"},
      {R"(import { Callout as Box } from "@rez/mdx")",
       "3:5 import `Callout as Box`: renaming an import is not supported | write `Callout` and use that name\n"},
      {R"(import Kit from "@rez/mdx")",
       "3:5 import `@rez/mdx` has named exports only | write `import { Name } from \"@rez/mdx\"`\n"},
      {R"(import * as Kit from "@rez/mdx")",
       "3:5 import `@rez/mdx` has named exports only | write `import { Name } from \"@rez/mdx\"`\n"},
      {R"(import { Title, Meta } from "@storybook/blocks")",
       "3:5 import `Title` is a Storybook block that REZ does not draw | remove it from the import; REZ draws Meta, "
       "Story, Canvas, Stories, Primary, Controls and ArgTypes\n"},
      {R"(import React from "react")",
       "3:5 import importing from `react` is not allowed; a file may import only from `@rez/mdx` | remove the line; "
       "the components need no import\n"},
      {R"(import * as ButtonStories from "./Button.stories")", ""},
      {R"(import { Primary } from "./Button.stories")",
       "3:5 import `./Button.stories` is imported as a whole: its stories are named through a namespace | write "
       "`import * as ButtonStories from \"./Button.stories\"`\n"},
      {"export const a = 1",
       "3:5 export `export` is not allowed in an MDX file here | remove the line; if it is a sentence, start it with "
       "another word\n"},
      // Later statements start at column 1 on their own lines; an indented
      // import continues the one before.
      {"import { Callout } from \"@rez/mdx\"\n\nexport default 1\n  import x",
       "5:1 export `export` is not allowed in an MDX file here | remove the line; if it is a sentence, start it "
       "with another word\n"},
      {"import { Callout }\r\n  from \"@rez/mdx\"\rimport 'x'",
       "5:1 import importing from `x` is not allowed; a file may import only from `@rez/mdx` | remove the line; the "
       "components need no import\n"},
      {"import /* open", "3:5 import `import /* open` is not an import REZ can read | write `import { Name } from "
                         "\"@rez/mdx\"`; if it is a sentence, start it with another word\n"},
  };
  // The block is printed on failure, since the cases share one assertion.
  for (const auto& c : cases) EXPECT_EQ(checked(c.block), c.want) << c.block;
}

TEST(MdxEsm, StatementsTokensAndShapes) {
  // The keyword must stand at the very start of the line and have a blank right after it, so the
  // bare word, a longer word and an indented one are all refused.
  EXPECT_TRUE(starts_statement("import\tx"));
  EXPECT_FALSE(starts_statement("import"));
  EXPECT_FALSE(starts_statement("imports x"));
  EXPECT_FALSE(starts_statement(" import x"));
  const auto st = split_statements("import a\n  b\nexport c\r\n\r\nimport d");
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0].first_line, 0u);
  EXPECT_EQ(st[0].text(), "import a\n  b");
  EXPECT_EQ(st[1].first_line, 2u);
  EXPECT_EQ(st[1].text(), "export c\n");
  EXPECT_EQ(st[2].first_line, 4u);
  // In order: a backslash escape in quotes, a line break in quotes, a quote left open, a slash
  // that starts no comment, a dot, and a comment left open.
  for (std::string_view refused : {"import 'a\\'b'", "import 'a\nb'", "import \"open", "import / x", "import a.b",
                                   "import a /* x"})
    EXPECT_FALSE(tokenize_import(refused)) << refused;
  // Runs both steps as one. A refusal by the tokenizer and one by the parser both come out empty,
  // so the list of bad shapes below does not tell which step refused.
  const auto import_shape = [](std::string_view s) -> std::optional<ImportStatement> {
    auto t = tokenize_import(s);
    return t ? parse_import(*t) : std::nullopt;
  };
  auto both = import_shape("import D, { a as b, c } from 'm';");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->default_import);
  EXPECT_EQ(both->source, "m");
  // A name without `as` is its own local name, so `c` gives the pair c, c.
  EXPECT_EQ(both->names, (std::vector<NamedImport>{{"a", "b"}, {"c", "c"}}));
  auto ns = import_shape("import D, * as N from \"m\"");
  ASSERT_TRUE(ns);
  // A default import may stand before a namespace, and then both flags are set.
  EXPECT_TRUE(ns->namespace_import && ns->default_import);
  EXPECT_EQ(ns->namespace_name, "N");
  // A comma needs a name before it, so `{,}` fails although `{Callout,}` passes; likewise one
  // closing semicolon is accepted and a second is not.
  for (std::string_view bad : {"import from 'm'", "import { a } 'm'", "import * N from 'm'", "import { a b } from 'm'",
                               "import 'm' x", "import 'm';;", "import {,} from 'm'", "importx 'm'"})
    EXPECT_FALSE(import_shape(bad)) << bad;
}

TEST(MdxEsm, StoryModulesAndReferences) {
  // The path must be relative, may climb with `..` in the middle, and may leave out the script
  // extension.
  for (std::string_view yes : {"./Button.stories", "../ui/Card.stories.tsx", "./a/../b/x-y.stories.mjs", "./_x.stories.js"})
    EXPECT_TRUE(mdx_dialect::is_story_module(yes)) << yes;
  // Refused in turn for no leading dot segment, a wrong suffix, an unknown extension, an absolute
  // path, an empty file name and an empty path segment.
  for (std::string_view no : {"Button.stories", "./Button.story", "./Button.stories.vue", "/abs/B.stories",
                              "./.stories", "./a//B.stories"})
    EXPECT_FALSE(mdx_dialect::is_story_module(no)) << no;
  EXPECT_TRUE(mdx_dialect::is_storybook_blocks("@storybook/blocks"));
  EXPECT_TRUE(mdx_dialect::is_storybook_blocks("@storybook/addon-docs/blocks"));
  // The source is matched exactly, so even a trailing slash makes it another module.
  EXPECT_FALSE(mdx_dialect::is_storybook_blocks("@storybook/blocks/"));
  EXPECT_EQ(mdx_dialect::story_namespace_name("./Button.stories"), "ButtonStories");
  // Characters that cannot stand in a name are dropped and the case of the rest is kept: `my-card`
  // becomes `mycard`. A leading digit gets an `S` in front, and a file name with nothing left
  // falls back to `Component`.
  EXPECT_EQ(mdx_dialect::story_namespace_name("../ui/my-card.stories.tsx"), "mycardStories");
  EXPECT_EQ(mdx_dialect::story_namespace_name("./2col.stories"), "S2colStories");
  EXPECT_EQ(mdx_dialect::story_namespace_name("./-.stories"), "ComponentStories");
}

}  // namespace
}  // namespace rez::mdx_check
