#pragma once
// The MDX check of a text, in its least form until the MDX area lands: the
// traps that break an MDX compile outside code (a bare '<' or '{', which
// also catches autolinks and HTML comments). A component tag (a '<' before
// an uppercase letter, or "</" before one) is taken as written, braces and
// all, up to its closing '>'.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rez::mdx_hook {

struct Problem {
  std::size_t line = 0;  // from 1
  std::size_t col = 0;   // from 1, in characters
  std::string rule;      // escape-lt, escape-brace or syntax
  std::string message;
};

struct Report {
  std::vector<Problem> problems;  // empty: the text is valid MDX
};

Report check_text(std::string_view text);

}  // namespace rez::mdx_hook
