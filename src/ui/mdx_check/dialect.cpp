/*
 * Judges import sources by their text alone and derives namespace names from them, without looking
 * at any file.
 */
#include "ui/mdx_check/dialect.hpp"

#include <re2/re2.h>

namespace rez::mdx_dialect {

namespace {

const RE2& story_module_pattern() {
  // Built once, on first use. Segments cannot begin with a dot except as `../`, so a hidden folder
  // does not match.
  static const RE2 re(
      R"(^\.{1,2}/(?:[A-Za-z0-9_-][A-Za-z0-9_.-]*/|\.\./)*[A-Za-z0-9_-][A-Za-z0-9_.-]*\.stories(?:\.(?:tsx|ts|jsx|js|mjs))?$)");
  return re;
}

const RE2& story_suffix_pattern() {
  static const RE2 re(R"(\.stories(?:\.(?:tsx|ts|jsx|js|mjs))?$)");
  return re;
}

bool ascii_alnum_dialect(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_story_module(std::string_view source) { return RE2::FullMatch(source, story_module_pattern()); }

bool is_storybook_blocks(std::string_view source) {
  return source == "@storybook/addon-docs/blocks" || source == "@storybook/blocks";
}

std::string story_namespace_name(std::string_view source) {
  const std::size_t slash = source.rfind('/');
  std::string segment(slash == std::string_view::npos ? source : source.substr(slash + 1));
  RE2::Replace(&segment, story_suffix_pattern(), "");
  std::string name;
  for (char c : segment)
    if (ascii_alnum_dialect(c)) name.push_back(c);
  if (name.empty()) name = "Component";
  name += "Stories";
  // For "../ui/2-col.stories.tsx" the segment loses its suffix, "2-col" becomes "2col", and the
  // result is "S2colStories", since an identifier cannot begin with a digit.
  if (name[0] >= '0' && name[0] <= '9') name.insert(name.begin(), 'S');
  return name;
}

}  // namespace rez::mdx_dialect
