#pragma once
// The converter's small text functions: a bare `<` or `{` escaped in prose
// that is kept, a link address made safe for `[text](address)`, and the
// class of a character next to an emphasis mark.
#include <cstdint>
#include <string>
#include <string_view>

namespace rez::mdx_convert {

struct Escaped {
  std::string text;
  std::uint64_t count = 0;  // backslashes added; 0: the text is unchanged
};

// A backslash in front of each `<` and `{` that an odd run of the author's
// own backslashes does not already escape. Nothing else changes.
Escaped escape_text(std::string_view text);

// Space, `(`, `)`, `{`, `}`, `<` and `>` as their percent codes; every
// other byte passes (an existing `%` is not encoded again).
std::string encode_address(std::string_view address);

// Neither alphanumeric nor white space (Unicode properties): punctuation,
// symbols and control characters other than white space.
bool is_punctuation_like(char32_t c);

}  // namespace rez::mdx_convert
