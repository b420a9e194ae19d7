#pragma once
// The Storybook side of an MDX document: which import sources are story
// modules or Storybook's block packages, and the namespace a story module is
// imported under. (The story reference an `of` expression names,
// parse_story_ref, stands with the prop values in props.hpp.)
#include <string>
#include <string_view>

namespace rez::mdx_dialect {

// A relative path to a `.stories` file, with or without one of the
// extensions tsx, ts, jsx, js and mjs ("./Button.stories", "../ui/Card.stories.tsx").
bool is_story_module(std::string_view source);
// "@storybook/addon-docs/blocks" or "@storybook/blocks", exactly.
bool is_storybook_blocks(std::string_view source);
// The namespace proposed for a story module: its last path segment without
// the `.stories` suffix, ASCII letters and digits only ("Component" when
// none is left), then "Stories"; an "S" in front of a leading digit.
std::string story_namespace_name(std::string_view source);

}  // namespace rez::mdx_dialect
