#pragma once
// The MDX check of a text as the project floor asks for it. The checker
// itself (ui/mdx_check) stands on a higher floor, so it reaches the callers
// here (the record gate, the document format's quoting, the spec drafts)
// through a slot the composition fills at start-up. Until it is filled, or
// in a program that never fills it, the least form answers: the traps that
// break an MDX compile outside code (a bare '<' or '{', which also catches
// autolinks and HTML comments), a component tag (a '<' before an uppercase
// letter, or "</" before one) taken as written, braces and all, up to its
// closing '>'.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rez::mdx_hook {

struct Problem {
  std::size_t line = 0;  // from 1
  std::size_t col = 0;   // from 1, in characters
  std::string rule;      // the least form's: escape-lt, escape-brace or syntax
  std::string message;
  std::optional<std::string> fix;  // how to mend it, when the checker says
};

struct Report {
  std::vector<Problem> problems;  // empty: the text is valid MDX
};

// The checker the composition installs: the text and, when the caller has
// one, the file's path in the project (some rules look at it). It must be
// safe to call from any thread and never throw past a problem it can report.
using Checker = Report (*)(std::string_view text, std::optional<std::string_view> path);

// Fills the slot (before the service serves); nullptr empties it again.
void set_checker(Checker checker);
// Whether the slot is filled.
bool has_checker();

// The installed checker's report, else the least form's.
Report check_text(std::string_view text, std::optional<std::string_view> path = std::nullopt);
// The least form alone.
Report least_form(std::string_view text);

}  // namespace rez::mdx_hook
